/*
 * Exercises the ESP32 bootloader connection against a simulated serial peer (the face), which
 * records every command it receives with its baud rate and fields and can be scripted to drop
 * SYNCs, stall, corrupt or refuse replies. The protocol and loader tests check framing, response
 * parsing and loader-file parsing directly, with no peer. FlasherTest opens a fresh connection
 * over the face's port in each test. FlasherWriteTest also seeds the flash, connects and detects
 * the flash size in SetUp. Tests that connect again first call reenter_download_mode, because a
 * connection never resets the chip.
 */
#include "esp_flasher/flasher.hpp"

#include "esp_flasher/protocol.hpp"
#include "esp_flasher/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vk::esp_flasher {
namespace {

using namespace std::chrono_literals;
using peers::keyboard::SerialChip;
using peers::keyboard::SerialFace;
using peers::keyboard::SerialRecord;
using peers::keyboard::SerialScript;

// Builds the command packet and SLIP-encodes it, giving the exact bytes a command puts on the
// wire, so the golden frames check header, payload and framing together.
Bytes framed(Op op, const Bytes& data, std::uint32_t checksum = 0) { return slip_encode(command_packet(op, data, checksum)); }

TEST(ProtocolTest, GoldenFrames) {
    Bytes sync{0xC0, 0x00, 0x08, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x07, 0x12, 0x20};
    sync.insert(sync.end(), 32, 0x55);
    sync.push_back(0xC0);
    EXPECT_EQ(framed(Op::sync, sync_data()), sync);

    Bytes address;
    put_u32(address, 0x60007044);
    // put_u32 writes little-endian, so the register address 0x60007044 appears after the header as
    // 44 70 00 60.
    EXPECT_EQ(framed(Op::read_reg, address),
              (Bytes{0xC0, 0x00, 0x0A, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x44, 0x70, 0x00, 0x60, 0xC0}));

    const Bytes data{0xC0, 0x01, 0xDB, 0xDC};
    // Inside a frame 0xC0 becomes DB DC and 0xDB becomes DB DD, while 0x01 passes unchanged, and
    // the whole frame is wrapped in C0 bytes.
    EXPECT_EQ(slip_encode(data), (Bytes{0xC0, 0xDB, 0xDC, 0x01, 0xDB, 0xDD, 0xDC, 0xC0}));
    // The data checksum is the XOR of every byte, seeded with 0xEF.
    EXPECT_EQ(data_checksum(data), 0xEF ^ 0xC0 ^ 0x01 ^ 0xDB ^ 0xDC);

    SlipDecoder decoder;
    // The boot text before the first END is noise, and the decoder must skip it.
    Bytes stream{'b', 'o', 'o', 't', '\n'};
    const Bytes encoded = slip_encode(data);
    stream.insert(stream.end(), encoded.begin(), encoded.end());
    stream.push_back(0xC0);  // an empty frame between two ENDs is nothing
    // The first 7 bytes end just after the frame's first DB escape byte, so the decoder has to
    // carry an unfinished escape over to the next feed.
    decoder.feed(std::span(stream).first(7));
    EXPECT_FALSE(decoder.next());
    decoder.feed(std::span(stream).subspan(7));
    EXPECT_EQ(decoder.next(), data);
    // The extra END right after the frame makes an empty frame, which next() never reports.
    EXPECT_FALSE(decoder.next());
}

TEST(ProtocolTest, ResponsesByTheirStatusBytes) {
    // READ_REG's reply from the ROM (four status bytes) and from the loader (two).
    const Bytes rom{0x01, 0x0A, 0x04, 0x00, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00};
    // With four status bytes the length of 4 covers only the status, so data is empty, and the
    // value bytes 78 56 34 12 read little-endian as 0x12345678.
    auto r = parse_response(rom, 4);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, 0x12345678u);
    EXPECT_EQ(r->status, 0);
    EXPECT_TRUE(r->data.empty());
    // A loader reply: length 2 holds just the two status bytes, status 1 then error 0xC6.
    const Bytes failed{0x01, 0xD2, 0x02, 0x00, 0, 0, 0, 0, 0x01, 0xC6};
    r = parse_response(failed, 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 1);
    EXPECT_EQ(r->error, 0xC6);
    EXPECT_FALSE(parse_response(Bytes{0x01, 0x0A, 0x09, 0x00, 0, 0, 0, 0, 0, 0}, 2)) << "length beyond the frame";
    EXPECT_FALSE(parse_response(Bytes{0x00, 0x0A, 0x02, 0x00, 0, 0, 0, 0, 0, 0}, 2)) << "a command, not a reply";
}

TEST(LoaderTest, TheLoaderFileIsReadStrictly) {
    // The entry 1077411840 is 0x40380000. The decoded data holds C0 and DB, the two bytes that
    // SLIP must escape when the loader is uploaded.
    auto loader = parse_loader(R"({"entry": 1077411840, "segments": [{"address": 1070161920, "data": "wNsAEcA="}]})");
    ASSERT_TRUE(loader) << loader.error();
    EXPECT_EQ(loader->entry, 0x40380000u);
    EXPECT_EQ(loader->segments.at(0).data, (std::vector<std::uint8_t>{0xC0, 0xDB, 0x00, 0x11, 0xC0}));
    // Rejected in turn: no segments, empty data, invalid base64, an extra size key, and no entry.
    for (const char* bad : {R"({"entry": 1, "segments": []})", R"({"entry": 1, "segments": [{"address": 0, "data": ""}]})",
                            R"({"entry": 1, "segments": [{"address": 0, "data": "@@@"}]})",
                            R"({"entry": 1, "segments": [{"address": 0, "data": "AA==", "size": 1}]})",
                            R"({"segments": [{"address": 0, "data": "AA=="}]})"})
        EXPECT_FALSE(parse_loader(bad)) << bad;
    // MAX_LOADER_BYTES / 3 * 4 base64 characters decode to about the limit, and 8 more characters
    // add 6 bytes past it.
    const std::string big(MAX_LOADER_BYTES / 3 * 4 + 8, 'A');
    EXPECT_FALSE(parse_loader(R"({"entry": 1, "segments": [{"address": 0, "data": ")" + big + R"("}]})"));
}

class FlasherTest : public ::testing::Test {
protected:
    // Defaults to the test loader and uses the real system clock, so every timeout is measured in
    // wall-clock time.
    FlasherResult<std::unique_ptr<Connection>> connect(std::optional<Loader> loader = testing::test_loader(),
                                                       Timeouts timeouts = {}) {
        return Connection::connect(testing::open_port(*face), loader, time::system_clock(), timeouts);
    }
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const SerialRecord& r : face->records()) out.push_back(r.command);
        return out;
    }
    // Cuts the reply and loader-start deadlines to 700 ms so that failing cases end quickly; the
    // SYNC deadline stays at its 100 ms default.
    static Timeouts quick() {
        Timeouts t;
        t.reply = 700ms;
        t.loader_start = 700ms;
        return t;
    }

    // Each test starts with its own face; a test may replace it with a face for another chip
    // before it connects.
    std::unique_ptr<SerialFace> face = testing::start_face();
};

TEST_F(FlasherTest, ConnectsThroughTheLoaderAtTheFastSpeedAndReadsTheChip) {
    SerialScript script;
    // The face drops the first two SYNCs, so connect has to retry. The count of 3 below also shows
    // that it stops once SYNC is answered.
    script.ignored_syncs = 2;
    face->set_script(script);
    auto connection = connect();
    ASSERT_TRUE(connection) << connection.error().text;
    Connection& c = **connection;
    EXPECT_EQ(c.chip_id(), ESP32S3_CHIP_ID);
    EXPECT_EQ(c.baud(), FAST_BAUD);
    EXPECT_TRUE(face->loader_running());

    auto info = c.device_info();
    ASSERT_TRUE(info) << info.error().text;
    EXPECT_EQ(info->chip, "ESP32-S3");
    EXPECT_EQ(info->mac, (std::array<std::uint8_t, 6>{0x7c, 0xdf, 0xa1, 0x0b, 0x2c, 0x5e}));
    ASSERT_TRUE(info->revision);
    EXPECT_EQ(info->revision->major, 0u);
    EXPECT_EQ(info->revision->minor, 2u);

    const auto records = face->records();
    std::vector<std::string> names = commands();
    EXPECT_EQ(std::count(names.begin(), names.end(), "SYNC"), 3) << "two SYNCs went unanswered";
    EXPECT_EQ(std::count(names.begin(), names.end(), "GARBLED"), 0);
    // CHANGE_BAUDRATE must go out at 115,200 baud carrying both rates. The very next command,
    // SPI_ATTACH, already runs at 460,800, so nothing is sent between the switch and the attach.
    const auto change = std::find(names.begin(), names.end(), "CHANGE_BAUDRATE");
    ASSERT_NE(change, names.end());
    const auto at = static_cast<std::size_t>(change - names.begin());
    EXPECT_EQ(records[at].baud, 115200u);
    EXPECT_EQ(records[at].field("new"), 460800u);
    EXPECT_EQ(records[at].field("old"), 115200u);
    EXPECT_EQ(records.at(at + 1).command, "SPI_ATTACH");
    EXPECT_EQ(records.at(at + 1).baud, 460800u);
    // The security info comes before the upload; the loader's 7005 bytes in one block and two.
    const auto security = std::find(names.begin(), names.end(), "GET_SECURITY_INFO");
    EXPECT_LT(security, std::find(names.begin(), names.end(), "MEM_BEGIN"));
    EXPECT_EQ(std::count(names.begin(), names.end(), "MEM_DATA"), 3);
}

TEST_F(FlasherTest, FlashSizeFromTheJedecIdAndReadsOfWhatIsThere) {
    Bytes table(0xC00, 0xFF);
    // Each byte is 0xC0 + (i % 0x1C), cycling from 0xC0 to 0xDB, so the packets carry both SLIP
    // special bytes.
    for (std::size_t i = 0; i < 64; ++i) table[i] = static_cast<std::uint8_t>(0xC0 + (i % 0x1C));
    face->put_flash(0x8000, table);
    Bytes app(70000);
    // A pattern that does not repeat over short spans, so a packet placed at the wrong offset
    // changes the result.
    for (std::size_t i = 0; i < app.size(); ++i) app[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 8));
    face->put_flash(0x10000, app);

    auto connection = connect();
    ASSERT_TRUE(connection) << connection.error().text;
    Connection& c = **connection;
    // Before detect_flash_size no flash parameters have been set, so the read must fail.
    EXPECT_FALSE(c.read_flash(0x8000, 0xC00)) << "no read before the flash parameters";
    auto size = c.detect_flash_size();
    ASSERT_TRUE(size) << size.error().text;
    // The face's default flash id reports 16 MiB.
    EXPECT_EQ(*size, std::optional<std::uint64_t>(16u * 1024 * 1024));
    auto read = c.read_flash(0x8000, 0xC00);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, table);
    // More packets than may be in flight at once, the last one short.
    Bytes whole = app;
    // 64 × 4096 + 100 = 262,244 bytes make 65 packets, one more than may be in flight, and the
    // last holds only 100 bytes. Flash beyond the 70,000 app bytes reads as 0xFF.
    whole.resize(64 * 4096 + 100, 0xFF);
    read = c.read_flash(0x10000, static_cast<std::uint32_t>(whole.size()));
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, whole);
    // A read must never begin a flash write.
    for (const SerialRecord& r : face->records()) EXPECT_NE(r.command, "FLASH_BEGIN");

    struct Case {
        std::uint32_t flash_id;
        std::optional<std::uint64_t> size;
    };
    // Capacity byte 0x17 gives 2^23 = 8 MiB and 0x1A gives 2^26 = 64 MiB; 0x30 lies outside 0x12
    // to 0x1A, so it gives no size.
    for (const Case& k : {Case{0x1740C8, 8u * 1024 * 1024}, Case{0x1A40EF, 64u * 1024 * 1024}, Case{0x3040C8, std::nullopt}}) {
        SerialChip chip;
        chip.flash_id = k.flash_id;
        face->set_chip(chip);
        auto detected = c.detect_flash_size();
        ASSERT_TRUE(detected) << detected.error().text;
        EXPECT_EQ(*detected, k.size) << std::hex << k.flash_id;
    }
    // The last case detected no size, so the read is refused again.
    EXPECT_FALSE(c.read_flash(0x8000, 16)) << "an unknown size leaves no flash parameters";
}

TEST_F(FlasherTest, AnotherChipStaysOnTheRom) {
    SerialChip chip;
    chip.chip_id = 5;
    // The face is replaced before connecting, so the connection meets chip id 5 from its very
    // first SYNC.
    face = testing::start_face(chip);
    auto connection = connect();
    ASSERT_TRUE(connection) << connection.error().text;
    auto info = (*connection)->device_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->chip, "ESP32-C3");
    EXPECT_FALSE(info->mac);
    // Without the loader there are no flash parameters, so detection fails.
    EXPECT_FALSE((*connection)->detect_flash_size());
    for (const SerialRecord& r : face->records()) {
        EXPECT_NE(r.command, "MEM_BEGIN");
        EXPECT_NE(r.command, "READ_REG") << "no eFuse or SPI1 register is read";
        EXPECT_NE(r.command, "WRITE_REG");
    }
}

TEST_F(FlasherTest, ConnectFailures) {
    auto no_loader = connect(std::nullopt);
    ASSERT_FALSE(no_loader);
    EXPECT_EQ(no_loader.error().text, "RAM loader is not configured");

    face->reenter_download_mode();
    Loader other = testing::test_loader();
    // A loader image with one bit flipped in its second segment never reports that it started, so
    // connect fails once the 700 ms loader-start deadline passes.
    other.segments[1].data[0] ^= 1;
    auto wrong = connect(other, quick());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text, "timed out waiting for the RAM loader to start");

    face->reenter_download_mode();
    SerialScript silent;
    silent.silent = true;
    face->set_script(silent);
    // Only the SYNCs recorded after this point belong to this connect attempt.
    const std::size_t before = face->records().size();
    auto nothing = connect();
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().text, "the chip did not answer SYNC: timed out waiting for the reply to SYNC");
    std::vector<std::string> names = commands();
    EXPECT_EQ(std::count(names.begin() + static_cast<std::ptrdiff_t>(before), names.end(), "SYNC"), 7)
        << "seven tries at most";
}

TEST_F(FlasherTest, ReadFaultsAndOtherRepliesInBetween) {
    face->put_flash(0x10000, Bytes(40000, 0x5A));
    struct Case {
        const char* name;
        SerialScript script;
        const char* error;  // none: the read succeeds
    };
    std::vector<Case> cases;
    SerialScript s;
    // The face stalls after three 4,096-byte packets of this read.
    s.read_stall_after_bytes = 3 * 4096;
    cases.push_back({"stall", s, "timed out waiting for flash data"});
    s = {};
    s.read_short_packet = 1;
    cases.push_back({"short packet", s, "short flash data packet: 4095 bytes"});
    s = {};
    s.wrong_read_md5 = true;
    cases.push_back({"wrong digest", s, "flash data MD5 mismatch"});
    s = {};
    // READ_FLASH (op 0xd2) answers with error byte 0xC4, which must appear in the error text.
    s.error_for[0xd2] = 0xC4;
    cases.push_back({"failure status", s, "READ_FLASH failed: failed SPI operation (0xc4)"});
    s = {};
    // A reply to another command arrives before READ_FLASH's reply; command() drops it, so the
    // read still succeeds.
    s.foreign_reply_before = 0xd2;
    cases.push_back({"another command's reply first", s, nullptr});
    for (Case& k : cases) {
        // The face is reset and its script cleared before connecting, so that each fault hits only
        // the read.
        face->reenter_download_mode();
        face->set_script({});
        auto connection = connect(testing::test_loader(), quick());
        ASSERT_TRUE(connection) << k.name << ": " << connection.error().text;
        ASSERT_TRUE((*connection)->detect_flash_size());
        // The face counts flash bytes sent across all cases and the earlier detection, so the
        // stall point is shifted by what it has already sent.
        if (k.script.read_stall_after_bytes) *k.script.read_stall_after_bytes += face->read_bytes_sent();
        face->set_script(k.script);
        auto read = (*connection)->read_flash(0x10000, 40000);
        if (k.error == nullptr) {
            ASSERT_TRUE(read) << k.name << ": " << read.error().text;
            EXPECT_EQ(*read, Bytes(40000, 0x5A));
        } else {
            ASSERT_FALSE(read) << k.name;
            EXPECT_TRUE(read.error().text.starts_with(k.error)) << k.name << ": " << read.error().text;
        }
    }
}

}  // namespace
}  // namespace vk::esp_flasher

namespace vk::esp_flasher {
namespace {

// Logs each progress call as text, so the whole sequence can be checked with one assertion.
struct Steps final : WriteProgress {
    std::vector<std::string> seen;
    void init(std::uint32_t address, unsigned steps) override {
        seen.push_back("init " + std::to_string(address) + " " + std::to_string(steps));
    }
    void update(unsigned step) override { seen.push_back("update " + std::to_string(step)); }
    void verifying() override { seen.push_back("verifying"); }
    void finish() override { seen.push_back("finish"); }
};

class FlasherWriteTest : public FlasherTest {
protected:
    void SetUp() override {
        // What was there before: a sector partly inside the second segment and one after it.
        face->put_flash(0x20000, Bytes(0x5000, 0x00));
        auto connection = connect();
        ASSERT_TRUE(connection) << connection.error().text;
        c = std::move(*connection);
        // Each write test starts with the flash size detected on a running loader.
        ASSERT_TRUE(c->detect_flash_size());
    }
    std::unique_ptr<Connection> c;
    // 0x4010 bytes need two 16 KiB blocks, the second holding 16 bytes plus padding; the 0x1001
    // bytes of second fit in one block.
    Bytes first = Bytes(0x4000 + 10, 0x11);
    Bytes second = Bytes(0x1000 + 1, 0x22);
};

TEST_F(FlasherWriteTest, SegmentsAreErasedOverTheirLengthWrittenAndChecked) {
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i * 13);
    const FlashSegment segments[] = {{0x1000, first}, {0x20000, second}};
    Steps steps;
    auto written = c->write_segments(segments, steps);
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_EQ(face->flash(0x1000, static_cast<std::uint32_t>(first.size())), first);
    EXPECT_EQ(face->flash(0x20000, static_cast<std::uint32_t>(second.size())), second);
    // Erasing over 0x1001 bytes covers two 4 KiB sectors, so the rest of the second sector, from
    // 0x21001 to 0x21FFF, reads as 0xFF.
    EXPECT_EQ(face->flash(0x20000 + 0x1001, 0xFFF), Bytes(0xFFF, 0xFF)) << "the rest of the segment's sector";
    EXPECT_EQ(face->flash(0x22000, 0x3000), Bytes(0x3000, 0x00)) << "sectors past the segment stay";
    // The init addresses are decimal: 4096 is 0x1000 and 131072 is 0x20000.
    EXPECT_EQ(steps.seen, (std::vector<std::string>{"init 4096 2", "update 1", "update 2", "verifying", "finish",
                                                    "init 131072 1", "update 1", "verifying", "finish"}));
    std::vector<std::string> order;
    for (const SerialRecord& r : face->records())
        if (r.command == "FLASH_BEGIN" || r.command == "SPI_FLASH_MD5" || r.command == "FLASH_DATA")
            order.push_back(r.command);
    EXPECT_EQ(order, (std::vector<std::string>{"FLASH_BEGIN", "FLASH_DATA", "FLASH_DATA", "SPI_FLASH_MD5",
                                               "FLASH_BEGIN", "FLASH_DATA", "SPI_FLASH_MD5"}));
    for (const SerialRecord& r : face->records()) {
        // The MD5 for the second segment covers its 0x1001 bytes, not the padded 16 KiB block.
        if (r.command == "SPI_FLASH_MD5" && r.field("address") == 0x20000u) {
            EXPECT_EQ(r.field("size"), 0x1001u);
        }
        // A write never erases the whole chip or sends FLASH_END, and the loader stays running.
        EXPECT_NE(r.command, "ERASE_FLASH");
        EXPECT_NE(r.command, "FLASH_END");
    }
}

TEST_F(FlasherWriteTest, BadChecksumsAreResentTwiceAndOtherFaultsEndTheWrite) {
    const FlashSegment segments[] = {{0x1000, first}};
    SerialScript script;
    // The face rejects one block's checksum twice; two resends get it through. Three rejections,
    // below, end the write with the chip's error byte.
    script.bad_checksum = std::pair<std::uint64_t, std::size_t>{1, 2};
    face->set_script(script);
    Steps steps;
    auto written = c->write_segments(segments, steps);
    EXPECT_TRUE(written) << written.error().text;

    face->reenter_download_mode();
    script.bad_checksum = std::pair<std::uint64_t, std::size_t>{1, 3};
    face->set_script(script);
    // The old connection is destroyed before a new one connects over the face.
    c.reset();
    c = std::move(*connect());
    ASSERT_TRUE(c->detect_flash_size());
    written = c->write_segments(segments, steps);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text, "FLASH_DATA failed: bad data checksum (0xc1)");

    face->reenter_download_mode();
    script = {};
    // A bit flipped at 0x1003 lies inside the first segment, so the MD5 check fails and reports
    // the segment's start address, 0x1000.
    script.flip_bit_at = 0x1003;
    face->set_script(script);
    c.reset();
    c = std::move(*connect());
    ASSERT_TRUE(c->detect_flash_size());
    written = c->write_segments(segments, steps);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().text.starts_with("written flash MD5 mismatch at 0x1000")) << written.error().text;

    script = {};
    // ERASE_FLASH (op 0xd0) fails once. The same connection then erases successfully, which shows
    // a failed command leaves it usable, and the seeded zeros become 0xFF.
    script.error_for[0xd0] = 0xC4;
    face->set_script(script);
    auto erased = c->erase_all();
    ASSERT_FALSE(erased);
    face->set_script({});
    ASSERT_TRUE(c->erase_all());
    EXPECT_EQ(face->flash(0x20000, 0x5000), Bytes(0x5000, 0xFF));
}

}  // namespace
}  // namespace vk::esp_flasher
