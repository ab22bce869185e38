// A second process for the bounded log tests.
//
//   helper append <folder> <tag> <count> <max_file_bytes> <max_files>
//       waits for one byte on standard input, then appends <count> records
//       "<tag> <seq> <padding>\n" to "race.log" through a bounded writer.
//   helper hold <folder>
//       takes the folder's lock file, prints "locked" and keeps the lock until
//       standard input ends.

#include "base/fs/lock.hpp"
#include "bounded_log/writer.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace vk::bounded_log;

int usage() {
    std::fputs("usage: helper append <folder> <tag> <count> <max_file_bytes> <max_files> | hold <folder>\n", stderr);
    return 2;
}

void wait_for_stdin_byte() {
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) < 0) {
    }
}

void wait_for_stdin_end() {
    char buffer[64];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0) return;
        if (n < 0 && errno != EINTR) return;
    }
}

int append(int argc, char** argv) {
    if (argc != 7) return usage();
    const std::string tag = argv[3];
    const long count = std::strtol(argv[4], nullptr, 10);
    const BoundedLogPolicy policy{"race.log", std::strtoull(argv[5], nullptr, 10), std::strtoull(argv[6], nullptr, 10),
                                  4096, LOG_RETENTION};
    auto writer = BoundedLogWriter::create(argv[2], policy);
    if (!writer) {
        std::fprintf(stderr, "create: %s\n", writer.error().text.c_str());
        return 1;
    }
    wait_for_stdin_byte();
    const std::string padding(40 + static_cast<std::size_t>(tag.size() % 7), '.');
    for (long i = 0; i < count; ++i) {
        const std::string record = tag + " " + std::to_string(i) + " " + padding + "\n";
        if (auto r = writer->write_record(record); !r) {
            std::fprintf(stderr, "write %ld: %s\n", i, r.error().text.c_str());
            return 1;
        }
    }
    return 0;
}

int hold(int argc, char** argv) {
    if (argc != 3) return usage();
    auto lock_file = vk::fs::LockFile::open(std::string(argv[2]) + "/" + std::string(LOCK_FILE_NAME));
    if (!lock_file) return 1;
    auto guard = lock_file->lock();
    if (!guard) return 1;
    std::fputs("locked\n", stdout);
    std::fflush(stdout);
    wait_for_stdin_end();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    if (mode == "append") return append(argc, argv);
    if (mode == "hold") return hold(argc, argv);
    return usage();
}
