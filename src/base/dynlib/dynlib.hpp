#pragma once
// Shared libraries opened on first use. A library that only a few paths need
// is not linked into the program (every start would map it and its
// dependencies and resolve their symbols); its one loader opens it by soname
// when first needed and binds each function it calls into a typed pointer,
// checked once. A library, once opened, stays loaded for the rest of the
// process: none of those loaded this way is safe to unload.
//
//   struct Api { decltype(&::foo_open) foo_open = nullptr; };
//   auto lib = dynlib::Library::open("libfoo.so.1");
//   dynlib::Binder bind(*lib);
//   bind(api.foo_open, "foo_open");
//   if (auto done = bind.result(); !done) ...   // the first missing symbol
//
// A table of one library is made by `load_table`, and a loader keeps it in a
// function-local `Loaded`, so that the library is opened by the first call
// that needs it. Its functions are listed once, one line each, and the list
// makes both the members and their binding:
//
//   #define VK_FOO_FUNCTIONS(X) X(foo_open) X(foo_close)
//   struct Api { VK_FOO_FUNCTIONS(VK_DYNLIB_MEMBER) };
//   Result<std::unique_ptr<Api>, std::string> load_foo() {
//       return dynlib::load_table<Api>("libfoo.so.1", VK_DYNLIB_BIND_ALL(VK_FOO_FUNCTIONS));
//   }
//   Result<const Api*, std::string> open_foo() {
//       static dynlib::Loaded<Api> api(&load_foo);
//       return api.get();
//   }

#include "base/result.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

// A table's member for the library function `name`, typed as the function.
#define VK_DYNLIB_MEMBER(name) decltype(&::name) name = nullptr;
// Binds the member `name` of `table` with the Binder `bind`.
#define VK_DYNLIB_BIND(name) bind(table.name, #name);
// What binds every function of a list into a table: load_table's second argument.
#define VK_DYNLIB_BIND_ALL(LIST) [](::vk::dynlib::Binder& bind, auto& table) { LIST(VK_DYNLIB_BIND) }

namespace vk::dynlib {

namespace detail {
// Whether a test has hidden a library (testing::HiddenLibrary): then every
// table is loaded again on each get(), so that the hiding is seen.
[[nodiscard]] bool libraries_hidden();
}  // namespace detail

class Library {
public:
    // Opens `soname` with every symbol bound now, kept to itself (its symbols
    // do not serve later libraries). The error is the loader's text, which
    // names the library.
    [[nodiscard]] static Result<Library, std::string> open(const std::string& soname);

    [[nodiscard]] const std::string& soname() const { return m_soname; }
    // The address of `name`, or the loader's text.
    [[nodiscard]] Result<void*, std::string> address(const char* name) const;

private:
    Library(void* handle, std::string soname) : m_handle(handle), m_soname(std::move(soname)) {}
    void* m_handle;
    std::string m_soname;
};

// Binds functions of one library into typed pointers; remembers the first
// symbol that is missing and binds nothing after it.
class Binder {
public:
    explicit Binder(const Library& library) : m_library(library) {}

    template <class F>
    void operator()(F*& slot, const char* name) {
        if (!m_error.empty()) return;
        auto found = m_library.address(name);
        if (!found) {
            m_error = std::move(found.error());
            return;
        }
        slot = reinterpret_cast<F*>(*found);
    }

    [[nodiscard]] Result<void, std::string> result() const {
        if (!m_error.empty()) return fail(m_error);
        return {};
    }

private:
    const Library& m_library;
    std::string m_error;
};

// Binds into `table` what `bind_all(binder, table)` names of `library`'s
// functions: the first symbol that is missing, if one is.
template <class Table, class BindAll>
[[nodiscard]] Result<void, std::string> bind_table(const Library& library, Table& table, BindAll bind_all) {
    Binder bind(library);
    bind_all(bind, table);
    return bind.result();
}

// Opens `soname` and fills a new table with `bind_all(binder, table)`: the
// library's error, or the first symbol that is missing, when either fails.
template <class Table, class BindAll>
[[nodiscard]] Result<std::unique_ptr<Table>, std::string> load_table(const std::string& soname, BindAll bind_all) {
    auto library = Library::open(soname);
    if (!library) return fail(std::move(library.error()));
    auto table = std::make_unique<Table>();
    if (auto bound = bind_table(*library, *table, bind_all); !bound) return fail(std::move(bound.error()));
    return table;
}

// A table of one library's functions, made by `load` on the first get() and
// kept for the process, like the library. A load that failed is tried again
// by the next get(). Once loaded, get() takes no lock (while a test hides a
// library, every get() loads again; see detail::libraries_hidden).
template <class Table>
class Loaded {
public:
    using Load = Result<std::unique_ptr<Table>, std::string> (*)();
    explicit Loaded(Load load) : m_load(load) {}
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    [[nodiscard]] Result<const Table*, std::string> get() {
        const bool hidden = detail::libraries_hidden();
        if (const Table* t = m_ready.load(std::memory_order_acquire); t != nullptr && !hidden) return t;
        std::lock_guard guard(m_lock);
        const Table* t = m_ready.load(std::memory_order_relaxed);
        if (t != nullptr && !hidden) return t;
        auto loaded = m_load();
        if (!loaded) return fail(std::move(loaded.error()));
        // A table loaded again while a library is hidden is not kept: the first one serves.
        if (t != nullptr) return t;
        t = loaded->release();
        m_ready.store(t, std::memory_order_release);
        return t;
    }
    // The table, or null when it cannot be loaded: for the definitions that
    // forward to a library and answer nothing without it.
    [[nodiscard]] const Table* find() {
        auto got = get();
        return got ? *got : nullptr;
    }
    // Loads the table if that has not happened yet; the load's error when it fails.
    [[nodiscard]] Result<void, std::string> status() {
        auto got = get();
        if (!got) return fail(std::move(got.error()));
        return {};
    }

private:
    Load m_load;
    // Held across the load: state/app_state.hpp's lock order ranks it.
    std::mutex m_lock;
    std::atomic<const Table*> m_ready{nullptr};
};

}  // namespace vk::dynlib
