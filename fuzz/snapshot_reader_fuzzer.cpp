// Fuzzes the snapshot reader: arbitrary bytes are loaded into a store that already holds
// events. A decoder written here, independently of the reader, says what the bytes mean.
// A load must fail exactly when the decoder fails, with the same message, and then leave
// the store as it was; a load that succeeds adds exactly the decoded records and markers.
// A loaded store must save to the canonical bytes of what it holds.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core_test_access.hpp"
#include "orvelin/core/temporal_core.hpp"
#include "orvelin/persistence/temporal_persistence.hpp"

namespace {

using orvelin::TemporalCore;
using orvelin::TemporalCoreTestAccess;
using orvelin::TemporalEvent;
using orvelin::TemporalPersistence;
using orvelin::TimePoint;
using orvelin::timePointFromMicros;
using orvelin::TimeWindow;
using orvelin::toMicros;

// Prints the reason and aborts, so libFuzzer records the input as a crash; every broken
// expectation in this file ends here.
[[noreturn]] void failure(const std::string& what) {
    std::fprintf(stderr, "snapshot fuzzer: %s\n", what.c_str());
    std::abort();
}

// ---- the reference decoder ------------------------------------------------------------------

struct Decoded {
    // Records in file order, as the reader is expected to append them after the store's existing
    // versions.
    std::vector<TemporalEvent> events;
    // Refutation marker names in file order, duplicates and "main" included; the expectation built
    // later filters them.
    std::vector<std::string> refuted;
};

// Thrown inside the decoder and returned by value from decode(); the message must equal, character
// for character, what the reader's load() reports.
struct DecodeError {
    std::string message;
};

class Decoder {
public:
    Decoder(const std::string& bytes, const std::string& path) : bytes_(bytes), path_(path) {}

    // Returns the decoded content, or the first error met while reading front to back.
    std::variant<Decoded, DecodeError> decode() {
        try {
            return decodeAll();
        } catch (const DecodeError& e) {
            return e;
        }
    }

private:
    Decoded decodeAll() {
        // Fewer than 10 bytes is reported as truncation, not as bad magic, so an empty file and a
        // 3-byte file both give the truncation message.
        if (bytes_.size() < 10) truncated();
        if (bytes_.compare(0, 10, "ORVELIN-TP") != 0)
            throw DecodeError{"TemporalPersistence::load: bad magic in " + path_};
        at_ = 10;
        // The version is read only after the magic matches, so bytes with wrong magic and a bad
        // version report the magic.
        const std::uint32_t version = u32();
        if (version != 1) {
            throw DecodeError{"TemporalPersistence::load: unsupported format version " + std::to_string(version) +
                              " in " + path_};
        }
        Decoded result;
        // Each count is read once, before its elements; a count of zero reads nothing more, and a
        // count larger than the remaining records ends in truncation.
        for (std::uint32_t n = u32(); n > 0; --n) result.events.push_back(event());
        for (std::uint32_t n = u32(); n > 0; --n) result.refuted.push_back(text());
        return result;
    }

    [[noreturn]] static void truncated() { throw DecodeError{"persistence: read failed (truncated)"}; }

    std::uint64_t little(int width) {
        // Never underflows: at_ only advances after this check has passed, so it stays at most
        // bytes_.size().
        if (bytes_.size() - at_ < static_cast<std::size_t>(width)) truncated();
        std::uint64_t value = 0;
        // Little-endian: the byte at the highest offset is shifted in first. For example, 01 00 00
        // 00 gives 1, and 00 01 00 00 gives 256.
        for (int i = width - 1; i >= 0; --i) value = value << 8U | static_cast<unsigned char>(bytes_[at_ + i]);
        at_ += width;
        return value;
    }
    std::uint32_t u32() { return static_cast<std::uint32_t>(little(4)); }
    // The file holds signed nanoseconds; dividing truncates toward zero to microseconds, so 1500
    // gives 1 and -1500 gives -1.
    TimePoint time() { return timePointFromMicros(static_cast<std::int64_t>(little(8)) / 1000); }
    std::string text() {
        const std::uint32_t length = u32();
        // The length cap is checked before the remaining-size check, so an oversized length
        // reports its own message even when the bytes also run out.
        if (length > 268'435'456U) {
            throw DecodeError{"persistence: absurdly long string (" + std::to_string(length) +
                              " bytes) \xE2\x80\x94 file likely corrupt"};
        }
        if (bytes_.size() - at_ < length) truncated();
        std::string s = bytes_.substr(at_, length);
        at_ += length;
        return s;
    }
    // Field order here fixes the record layout; encode() writes the same fields in the same order.
    TemporalEvent event() {
        TemporalEvent e;
        e.id = text();
        e.valid_from = time();
        e.valid_to = time();
        e.recorded_at = time();
        e.type = text();
        for (std::uint32_t n = u32(); n > 0; --n) {
            std::string key = text();
            std::string value = text();
            e.data.emplace(std::move(key), std::move(value));  // a repeated key keeps its first value
        }
        for (std::uint32_t n = u32(); n > 0; --n) e.causal_links.push_back(text());
        e.branch_id = text();
        double confidence;
        // The eight bytes are copied as raw bits, so any NaN payload survives unchanged into the
        // event.
        const std::uint64_t bits = little(8);
        std::memcpy(&confidence, &bits, sizeof confidence);
        e.confidence = confidence;
        return e;
    }

    // Both are references: a Decoder must not outlive the bytes and path it was built with.
    const std::string& bytes_;
    const std::string& path_;
    std::size_t at_ = 0;
};

// ---- the reference encoder ------------------------------------------------------------------

void putLittle(std::string& out, std::uint64_t value, int width) {
    // The mirror of little(): the lowest byte is written first.
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFFU));
}
void putText(std::string& out, const std::string& s) {
    putLittle(out, s.size(), 4);
    out += s;
}
// Microseconds times 1000, the inverse of Decoder::time() for any value that time() produced.
void putTime(std::string& out, TimePoint t) { putLittle(out, static_cast<std::uint64_t>(toMicros(t) * 1000), 8); }

// The canonical bytes for a store's content; a save is expected to match them exactly.
std::string encode(const std::vector<TemporalEvent>& events, const std::vector<std::string>& refuted) {
    std::string out = "ORVELIN-TP";
    putLittle(out, 1, 4);
    putLittle(out, events.size(), 4);
    for (const TemporalEvent& e : events) {
        putText(out, e.id);
        putTime(out, e.valid_from);
        putTime(out, e.valid_to);
        putTime(out, e.recorded_at);
        putText(out, e.type);
        putLittle(out, e.data.size(), 4);
        for (const auto& [key, value] : e.data) {
            putText(out, key);
            putText(out, value);
        }
        putLittle(out, e.causal_links.size(), 4);
        for (const auto& link : e.causal_links) putText(out, link);
        putText(out, e.branch_id);
        std::uint64_t bits;
        std::memcpy(&bits, &e.confidence, sizeof bits);
        putLittle(out, bits, 8);
    }
    putLittle(out, refuted.size(), 4);
    for (const auto& name : refuted) putText(out, name);
    return out;
}

// ---- comparing stores -------------------------------------------------------------------------

bool sameEvent(const TemporalEvent& a, const TemporalEvent& b) {
    // Confidence compared bit for bit: NaN payloads must survive too.
    return a.id == b.id && a.valid_from == b.valid_from && a.valid_to == b.valid_to && a.recorded_at == b.recorded_at &&
           a.type == b.type && a.data == b.data && a.causal_links == b.causal_links && a.branch_id == b.branch_id &&
           std::memcmp(&a.confidence, &b.confidence, sizeof(double)) == 0;
}

bool sameEvents(const std::vector<TemporalEvent>& a, const std::vector<TemporalEvent>& b) {
    // Sizes are compared first because this form of std::equal reads as many elements of b as a
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), sameEvent);
}

// A set, so neither the order nor repeats of the returned names affect a comparison.
std::set<std::string> refutedSet(const TemporalCore& core) {
    const auto names = core.getRefutedBranches();
    return {names.begin(), names.end()};
}

// Everything a load may change, including the clock and both id counters, which are reached
// through the test access.
struct StoreState {
    std::vector<TemporalEvent> events;
    std::set<std::string> refuted;
    TimePoint clock;
    std::uint32_t next_event_id;
    std::uint32_t next_branch_id;

    // Copies the events, so a later change to the core does not alter a state already taken.
    static StoreState of(const TemporalCore& core) {
        const TemporalCoreTestAccess access{core};
        return {core.getAllEvents(), refutedSet(core), access.lastTransactionTime(), access.nextEventId(),
                access.nextBranchId()};
    }
};

void requireInvariants(const TemporalCore& core, const char* when) {
    // An empty string means every invariant holds; otherwise it names the broken one.
    if (auto broken = TemporalCoreTestAccess{core}.checkInvariants(); !broken.empty()) {
        failure(std::string(when) + ": " + broken);
    }
}

// ---- fixtures ---------------------------------------------------------------------------------

TemporalEvent makeEvent(const char* id, std::int64_t from, std::int64_t to, std::int64_t recorded,
                        std::vector<std::string> links = {}, const char* branch = "main") {
    TemporalEvent e;
    e.id = id;
    e.valid_from = timePointFromMicros(from);
    e.valid_to = timePointFromMicros(to);
    e.recorded_at = timePointFromMicros(recorded);
    e.causal_links = std::move(links);
    e.branch_id = branch;
    // Every fixture carries the same single data pair, so data maps take part in comparisons.
    e.data = {{"k", "v"}};
    return e;
}

// A store with versions, links, projections and a refuted branch, made once.
const TemporalCore& templateStore() {
    // Built on the first call only and never changed afterwards; each test store is a clone of it.
    static const TemporalCore core = [] {
        TemporalCore c;
        c.addEvent(makeEvent("e1", 0, 10, 5));
        c.addEvent(makeEvent("e2", 10, 20, 6, {"e1"}));
        // A second version of "e1" with a later recorded_at, so the template holds two versions of
        // one id.
        c.addEvent(makeEvent("e1", 0, 12, 7));
        // "ghost" names no event, so the template includes a dangling causal link.
        c.addProjection(makeEvent("p1", 20, 30, 8, {"e2", "ghost"}, "plan"));
        c.addProjection(makeEvent("p2", 25, 26, 9, {"p1"}, "old"));
        c.refuteBranch("old");
        // A branch refuted without any event on it, so markers need not match existing branches.
        c.refuteBranch("never-used");
        (void)c.queryRange(TimeWindow(timePointFromMicros(0), timePointFromMicros(100)));
        (void)c.getAncestors("p2");
        return c;
    }();
    return core;
}

// Bytes reach load() through an in-memory file, named by its /proc path.
class MemoryFile {
public:
    // The in-memory file is opened once; its /proc path lets load() open it by name like any other
    // file.
    MemoryFile() : fd_(memfd_create("snapshot", 0)) {
        if (fd_ < 0) failure("memfd_create failed");
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    const std::string& put(const std::uint8_t* data, std::size_t size) {
        // Truncating first keeps a shorter input from leaving the tail of the previous one in the
        // file.
        if (ftruncate(fd_, 0) != 0) failure("ftruncate failed");
        std::size_t done = 0;
        while (done < size) {
            // Writes at explicit offsets and loops over partial writes; a zero return aborts
            // instead of looping forever.
            const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) failure("pwrite failed");
            done += static_cast<std::size_t>(n);
        }
        return path_;
    }

private:
    int fd_;
    std::string path_;
};

// A directory for one saved snapshot, in memory where possible; removed with its content
// when it goes out of scope (libFuzzer may end the process without running exit handlers).
class ScratchDirectory {
public:
    ScratchDirectory() {
        // mkdtemp fills in the X's in place, so the patterns are writable arrays; /tmp is tried
        // only when /dev/shm fails.
        char pattern[] = "/dev/shm/orvelin-fuzz-XXXXXX";
        char fallback[] = "/tmp/orvelin-fuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) made = mkdtemp(fallback);
        if (made == nullptr) failure("mkdtemp failed");
        path_ = made;
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory() {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The whole file, read as binary; a file that cannot be opened gives an empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The loaded records must be usable: queries over odd times and links answer without harm.
void exercise(const TemporalCore& core, const std::vector<TemporalEvent>& loaded) {
    // The widest possible window, so every stored version, whatever its times, falls inside.
    const TimeWindow everything(timePointFromMicros(std::numeric_limits<std::int64_t>::min()),
                                timePointFromMicros(std::numeric_limits<std::int64_t>::max()));
    if (core.queryRange(everything).size() > core.getAllEvents().size()) failure("window returned too much");
    (void)core.hasCycle();
    // At most the first four loaded records are queried, bounding the cost of large inputs.
    for (std::size_t i = 0; i < loaded.size() && i < 4; ++i) {
        (void)core.getAncestors(loaded[i].id);
        (void)core.getDescendants(loaded[i].id, loaded[i].recorded_at, loaded[i].branch_id);
        (void)core.findRelated(loaded[i].id, orvelin::AllenRelation::Overlaps);
        (void)core.whyNot(loaded[i].id);
    }
    requireInvariants(core, "after queries on loaded records");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Shared by every input; put() rewrites its content each time.
    static MemoryFile file;
    // Taken once from the template. It also describes core, because core starts as a clone and is
    // cloned again after every successful load.
    static const StoreState before = StoreState::of(templateStore());

    const std::string& path = file.put(data, size);
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // Decoded before the load; the path is passed so that error messages including it match the
    // reader's.
    const auto expected = Decoder(bytes, path).decode();

    // A failed load must leave the store as it was, which is checked below, so the same store
    // serves the next input; only a successful load calls for a fresh copy afterwards.
    static TemporalCore core = templateStore().clone();
    // Its destructor runs on every return after a successful load, including the early return of
    // the sampled save check, so the next input starts from the template again.
    struct RefreshAfterSuccess {
        bool loaded = false;
        ~RefreshAfterSuccess() {
            if (loaded) core = templateStore().clone();
        }
    } refresh;
    std::optional<std::string> error;
    try {
        // Only runtime_error is caught; any other exception escapes to libFuzzer and counts as a
        // crash.
        TemporalPersistence(core).load(path);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    // Invariants must hold whether the load succeeded or failed.
    requireInvariants(core, "after load");

    if (const auto* refused = std::get_if<DecodeError>(&expected)) {
        if (!error) failure("load accepted bytes that do not decode: " + refused->message);
        // The messages must match exactly, not just both be failures.
        if (*error != refused->message) failure("load said '" + *error + "', expected '" + refused->message + "'");
        const StoreState after = StoreState::of(core);
        // All five parts of the state must be unchanged, not only the events.
        if (!sameEvents(after.events, before.events) || after.refuted != before.refuted ||
            after.clock != before.clock || after.next_event_id != before.next_event_id ||
            after.next_branch_id != before.next_branch_id) {
            failure("a failed load changed the store");
        }
        return 0;
    }
    if (error) failure("load refused a well-formed snapshot: " + *error);
    refresh.loaded = true;

    const Decoded& decoded = std::get<Decoded>(expected);
    // Expected result: the existing versions first, then the file's records in file order.
    std::vector<TemporalEvent> merged = before.events;
    merged.insert(merged.end(), decoded.events.begin(), decoded.events.end());
    std::set<std::string> refuted = before.refuted;
    for (const auto& name : decoded.refuted) {
        // A "main" marker in the file is expected to be ignored, never applied to the store.
        if (name != "main") refuted.insert(name);
    }
    TimePoint clock = before.clock;
    // The clock ends at the latest of its old value and every loaded recorded_at; for example, a
    // clock of 9 with loaded values 3 and 50 ends at 50.
    for (const auto& e : decoded.events) clock = std::max(clock, e.recorded_at);
    const StoreState after = StoreState::of(core);
    if (!sameEvents(after.events, merged)) failure("a load did not add exactly the file's records");
    if (after.refuted != refuted) failure("a load did not apply exactly the file's refutation markers");
    if (after.clock != clock) failure("the clock is not at the latest recorded_at after a load");
    exercise(core, decoded.events);

    // Loaded on its own, the snapshot saves to its canonical bytes and loads back the same.
    // A save costs a file replacement, so one input in 32 (picked by its last byte) takes it.
    if (data[size - 1] % 32 != 0) return 0;
    // A fresh store, so the saved bytes hold only the file's content and none of the template's.
    TemporalCore alone;
    // Not guarded by a try, because the same bytes have already loaded once above.
    TemporalPersistence(alone).load(path);
    // Declared before the save so that its destructor removes the snapshot on every way out of the
    // function.
    const ScratchDirectory scratch;
    const std::string saved_path = scratch.path() + "/snapshot";
    try {
        TemporalPersistence(alone).save(saved_path);
    } catch (const std::runtime_error& e) {
        failure(std::string("a loaded store could not be saved: ") + e.what());
    }
    const std::string saved = readFile(saved_path);
    // The expected bytes are built from what the store returns, in the order it returns events and
    // refuted names.
    if (saved != encode(alone.getAllEvents(), alone.getRefutedBranches())) failure("save wrote other bytes");
    TemporalCore again;
    TemporalPersistence(again).load(saved_path);
    // The refuted names are compared as sets, so their order after reloading may differ.
    if (!sameEvents(again.getAllEvents(), alone.getAllEvents()) || refutedSet(again) != refutedSet(alone)) {
        failure("a saved snapshot loads back differently");
    }
    return 0;
}
