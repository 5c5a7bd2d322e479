// Snapshot internals that only C++ can see: the buffered encoder and decoder, the file
// replacement (modes, links, orphaned temporaries), injected write failures, bounded
// allocation for lying counts, and a failed load leaving even the interning tables alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core_test_access.hpp"
#include "orvelin/persistence/temporal_persistence.hpp"
#include "persistence/snapshot_io.hpp"

namespace orvelin {
namespace {

namespace fs = std::filesystem;
using detail::FileReplacement;
using detail::SnapshotReader;
using detail::SnapshotWriter;

// ---- helpers -----------------------------------------------------------------------------------

// Snapshot bytes built by hand, little-endian.
struct Bytes {
    // The bytes appended so far, in file order.
    std::string data;

    Bytes& raw(std::string_view bytes) {
        data += bytes;
        return *this;
    }
    Bytes& u32(std::uint32_t v) { return little(v, 4); }
    Bytes& i64(std::int64_t v) { return little(static_cast<std::uint64_t>(v), 8); }
    Bytes& f64(double v) { return little(std::bit_cast<std::uint64_t>(v), 8); }
    Bytes& str(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())).raw(s); }
    // Header: the literal magic, version 1 and the number of event records that follow.
    Bytes& header(std::uint32_t events) { return raw("ORVELIN-TP").u32(1).u32(events); }
    // A record of event `id` on main with no data or links, times in microseconds.
    Bytes& record(std::string_view id, std::int64_t micros = 0) {
        const std::int64_t nanos = micros * 1000;
        // All three times get the same value, converted from microseconds to nanoseconds (2 µs
        // becomes 2000), then an empty type, zero data entries, zero links, branch "main" and
        // confidence 1.0.
        return str(id).i64(nanos).i64(nanos).i64(nanos).str("").u32(0).u32(0).str("main").f64(1.0);
    }

private:
    Bytes& little(std::uint64_t v, int size) {
        // Lowest byte first: u32(0x01020304) appends the bytes 04 03 02 01.
        for (int i = 0; i < size; ++i) data += static_cast<char>((v >> (8 * i)) & 0xFF);
        return *this;
    }
};

// A fresh directory, removed with everything in it afterwards.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "orvelin-persistence-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a writable
        // string.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        // The error_code form keeps the destructor from throwing when removal fails.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
        // Sorted, so comparisons do not depend on the order in which the directory lists its
        // entries.
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    fs::path path_;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

mode_t permissions(const std::string& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    // Keeps the permission bits, including setuid, setgid and sticky; status starts zeroed, so a
    // failed stat reads as 0.
    return status.st_mode & 07777;
}

// The message of the std::runtime_error that `action` throws ("" when it throws none).
template <typename Action>
std::string errorOf(Action&& action) {
    // Only runtime_error is caught; any other exception escapes and fails the test.
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

auto fieldsOf(const TemporalEvent& e) {
    // Compares these fields as one tuple, so a difference in any one of them fails the check.
    return std::tie(e.id, e.valid_from, e.valid_to, e.recorded_at, e.type, e.data, e.causal_links, e.branch_id,
                    e.confidence);
}

void expectSameEvents(const std::vector<TemporalEvent>& a, const std::vector<TemporalEvent>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(fieldsOf(a[i]) == fieldsOf(b[i])) << "version " << i;
}

// A store spanning several buffer drains when saved: about 3 MiB of records.
TemporalCore largeStore() {
    TemporalCore core;
    // 3000 events with a 1000-byte type each come to about 3 MiB, far more than the writer's
    // buffer, so a save drains it several times.
    for (int i = 0; i < 3000; ++i) {
        TemporalEvent e = makeEvent("event-" + std::to_string(i), i, i + 1, i);
        e.type = std::string(1000, 'x');
        core.addEvent(e);
    }
    return core;
}

// The message for input that ends before a field is complete.
constexpr auto truncated = "persistence: read failed (truncated)";

// ---- SnapshotWriter ------------------------------------------------------------------------

TEST(SnapshotWriter, EncodesFieldsLittleEndian) {
    TempDir dir;
    const auto path = dir.file("fields");
    auto file = FileReplacement::create(path);
    ASSERT_TRUE(file);
    SnapshotWriter out(file->fd());
    out.putU32(0x01020304);
    out.putI64(-2);
    out.putF64(1.5);
    out.putString("ab");
    out.putString("");
    // flush must come before commit: until then the last bytes are still in the writer's buffer.
    ASSERT_TRUE(out.flush());
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(readFile(path), Bytes{}.u32(0x01020304).i64(-2).f64(1.5).str("ab").str("").data);
}

TEST(SnapshotWriter, FieldsAcrossBufferBoundariesArriveInOrder) {
    TempDir dir;
    const auto path = dir.file("large");
    // The string alone exceeds the buffer by 17 bytes, so it cannot be held in the buffer at once.
    const std::string big(SnapshotWriter::buffer_size + 17, 'b');  // larger than the buffer
    Bytes expected;
    {
        auto file = FileReplacement::create(path);
        ASSERT_TRUE(file);
        SnapshotWriter out(file->fd());
        for (std::uint32_t i = 0; i < 300'001; ++i) {  // about 1.2 buffers of small fields
            out.putU32(i);
            expected.u32(i);
        }
        out.putString(big);
        expected.str(big);
        out.putI64(-7);
        expected.i64(-7);
        ASSERT_TRUE(out.flush());
        ASSERT_TRUE(file->commit());
    }
    EXPECT_EQ(readFile(path), expected.data);
}

TEST(SnapshotWriter, RefusedWritesReportedAtDrainAndAtFlush) {
    // Every write to /dev/full fails with ENOSPC, although opening it succeeds.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    {
        SnapshotWriter out(full);
        out.putU32(1);
        // A 4-byte field stays buffered, so the failed write surfaces only when flush returns
        // false.
        EXPECT_FALSE(out.flush());
    }
    {
        SnapshotWriter out(full);
        // A field larger than the buffer forces a write during the put itself, and that failure
        // throws.
        EXPECT_EQ(errorOf([&] { out.putBytes(std::string(SnapshotWriter::buffer_size + 1, 'x')); }),
                  "persistence: write failed");
    }
    ::close(full);
}

// ---- SnapshotReader -------------------------------------------------------------------------

TEST(SnapshotReader, DecodesWhatTheWriterEncodes) {
    // Extreme values (the largest u32, the smallest i64 and a negative fraction) must all decode
    // unchanged.
    const auto bytes = Bytes{}.u32(0xFFFFFFFF).i64(std::numeric_limits<std::int64_t>::min()).f64(-0.25).str("xyz").data;
    SnapshotReader in(bytes);
    EXPECT_EQ(in.takeU32(), 0xFFFFFFFFu);
    EXPECT_EQ(in.takeI64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(in.takeF64(), -0.25);
    EXPECT_EQ(in.takeString(), "xyz");
    EXPECT_EQ(in.remaining(), 0u);
}

TEST(SnapshotReader, ShortReadsAndLengthsAreRefusedBeforeAllocating) {
    struct Case {
        std::string bytes;
        std::string message;
    };
    // 268435456 is 2^28; a length equal to it is accepted and fails only because the bytes are not
    // there, while one more is refused by its length alone, with the length quoted in the message.
    const std::vector<Case> cases = {
        {"\x01\x02\x03", truncated},                 // u32 cut short
        {Bytes{}.u32(3).raw("ab").data, truncated},  // string cut short
        {Bytes{}.u32(268'435'456).data, truncated},  // at the bound, bytes missing
        {Bytes{}.u32(268'435'457).data,              // beyond the bound
         "persistence: absurdly long string (268435457 bytes) \xE2\x80\x94 file likely corrupt"},
        {Bytes{}.u32(0xFFFFFFFF).raw("abc").data,
         "persistence: absurdly long string (4294967295 bytes) \xE2\x80\x94 file likely corrupt"},
    };
    for (const auto& c : cases) {
        SnapshotReader in(c.bytes);
        EXPECT_EQ(errorOf([&] { in.takeString(); }), c.message);
    }
}

TEST(ReadWholeFile, ReadsEveryByteOrNothing) {
    TempDir dir;
    // The size ends 5 bytes past a multiple of 64 KiB, and the i * 7 pattern makes any misplaced
    // byte show up.
    std::string content(3 * 64 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    writeFile(dir.file("data"), content);
    EXPECT_EQ(detail::readWholeFile(dir.file("data")), content);
    // A file that does not exist yields an empty result instead of an exception.
    EXPECT_FALSE(detail::readWholeFile(dir.file("missing")));
    // An empty name gives the directory's own path.
    EXPECT_EQ(errorOf([&] { detail::readWholeFile(dir.file("")); }), truncated);  // a directory opens, reads fail
}

// ---- FileReplacement ------------------------------------------------------------------------

TEST(FileReplacement, TargetChangesOnlyAtCommit) {
    TempDir dir;
    const auto path = dir.file("snap");
    writeFile(path, "old");
    {
        auto file = FileReplacement::create(path);
        ASSERT_TRUE(file);
        ASSERT_EQ(::write(file->fd(), "new", 3), 3);
        EXPECT_EQ(readFile(path), "old");
        EXPECT_EQ(dir.entries().size(), 2u);  // the target and one temporary
    }                                         // dropped uncommitted
    EXPECT_EQ(readFile(path), "old");
    // Dropping an uncommitted replacement deletes its temporary and leaves the target untouched.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"snap"});

    auto file = FileReplacement::create(path);
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file->fd(), "new", 3), 3);
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"snap"});
}

TEST(FileReplacement, NewFileIsPrivateReplacementKeepsMode) {
    TempDir dir;
    // With umask 027 a plain creation would still give the owner write access and the group read
    // access; the checks below show the replacement sets modes itself.
    const mode_t previous = ::umask(027);
    {
        auto file = FileReplacement::create(dir.file("new"));
        EXPECT_TRUE(file && file->commit());
    }
    writeFile(dir.file("kept"), "old");
    ::chmod(dir.file("kept").c_str(), 0604);
    {
        auto file = FileReplacement::create(dir.file("kept"));
        EXPECT_TRUE(file && file->commit());
    }
    ::umask(previous);
    EXPECT_EQ(permissions(dir.file("new")), 0600u);
    // A new file gets 0600, while a replaced one keeps 0604 even though umask 027 would have
    // cleared its world-read bit.
    EXPECT_EQ(permissions(dir.file("kept")), 0604u);
}

TEST(FileReplacement, ReplacementKeepsTheOwnerWherePermitted) {
    // Giving a file to another user requires root.
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
    TempDir dir;
    const auto path = dir.file("owned");
    writeFile(path, "old");
    // Any uid other than root's would do.
    constexpr uid_t nobody = 65534;
    ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
    auto file = FileReplacement::create(path);
    ASSERT_TRUE(file && file->commit());
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, nobody);
    EXPECT_EQ(status.st_gid, nobody);
}

TEST(FileReplacement, RemovesOnlyTemporariesOfThisTargetWhoseWriterIsGone) {
    TempDir dir;
    const std::string dead = ".snap.orvelin-tmp.999999999.abc123";  // beyond any pid_max
    // This process's own pid marks a temporary whose writer is still running.
    const std::string alive = ".snap.orvelin-tmp." + std::to_string(::getpid()) + ".abc123";
    const std::string other_target = ".snapshot.orvelin-tmp.999999999.abc123";
    const std::string look_alike = ".snap.orvelin-tmp.999999999.abc123.bak";
    for (const auto& name : {dead, alive, other_target, look_alike}) writeFile(dir.file(name), "partial");

    auto file = FileReplacement::create(dir.file("snap"));
    ASSERT_TRUE(file && file->commit());
    // Only the temporary of "snap" whose writer is gone is removed; the one of a live writer, the
    // one of another target and the one with an extra suffix remain.
    std::vector<std::string> expected = {alive, look_alike, other_target, "snap"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.entries(), expected);
}

TEST(FileReplacement, WritesThroughSymbolicLink) {
    TempDir dir;
    writeFile(dir.file("real"), "old");
    fs::create_symlink(dir.file("real"), dir.file("link"));
    auto file = FileReplacement::create(dir.file("link"));
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file->fd(), "new", 3), 3);
    ASSERT_TRUE(file->commit());
    // The link itself is not replaced with a regular file; the new bytes reach its target.
    EXPECT_TRUE(fs::is_symlink(dir.file("link")));
    EXPECT_EQ(readFile(dir.file("real")), "new");
}

TEST(FileReplacement, RefusesWhatAnOrdinaryOpenWouldRefuse) {
    TempDir dir;
    fs::create_directory(dir.file("sub"));
    fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));
    for (const auto& path :
         {dir.file("sub"), dir.file("sub") + "/", dir.file("missing/snap"), std::string(), dir.file("dangling")}) {
        EXPECT_FALSE(FileReplacement::create(path)) << path;
    }
    // No temporaries were left behind.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"dangling", "sub"}));
}

TEST(FileReplacement, UnreplaceableTargetsAreWrittenInPlace) {
    {
        auto file = FileReplacement::create("/dev/null");
        ASSERT_TRUE(file);
        EXPECT_EQ(::write(file->fd(), "x", 1), 1);
        EXPECT_TRUE(file->commit());
        // /dev/null accepts the write and commit succeeds, and it is still a character device
        // afterwards.
        EXPECT_TRUE(fs::is_character_file("/dev/null"));
    }
    // An anonymous file named only by its /proc link: replacing its "name" would create a
    // stray file elsewhere.
    const int memory = ::memfd_create("snapshot-target", 0);
    ASSERT_GE(memory, 0);
    ASSERT_EQ(::write(memory, "old content", 11), 11);
    const std::string path = "/proc/self/fd/" + std::to_string(memory);
    {
        auto file = FileReplacement::create(path);
        ASSERT_TRUE(file);
        EXPECT_EQ(::write(file->fd(), "new", 3), 3);
        EXPECT_TRUE(file->commit());
    }
    // Reads back exactly "new", not "new content", so the in-place write cut off the old 11 bytes.
    EXPECT_EQ(readFile(path), "new");
    EXPECT_FALSE(fs::exists("/memfd:snapshot-target (deleted)"));
    ::close(memory);
}

// ---- TemporalPersistence ----------------------------------------------------------------------

TEST(Persistence, RoundTripKeepsEveryFieldAndOrder) {
    TemporalCore core;
    // A negative valid_from and links with a repeated "z" check that signs, order and duplicates
    // survive.
    TemporalEvent e = makeEvent("a", -1'000'001, 5, 7, {"z", "b", "z"}, "plan");
    // An embedded NUL in the type and a NUL after 0xFF in a data value show strings are stored by
    // length, not as C strings.
    e.type = std::string("t\0y", 3);
    e.data = {{"k2", "v2"}, {"k1", std::string("\xFF\x00", 2)}};
    e.confidence = 0.125;
    core.addEvent(e);
    // Two versions of "a" recorded at the same 7 µs; only their append order separates them.
    core.addEvent(makeEvent("a", 0, 0, 7));  // equal recorded_at: append order decides
    core.refuteBranch("plan");
    TempDir dir;
    TemporalPersistence(core).save(dir.file("snap"));

    TemporalCore loaded;
    TemporalPersistence(loaded).load(dir.file("snap"));
    expectSameEvents(loaded.getAllEvents(), core.getAllEvents());
    EXPECT_EQ(loaded.getRefutedBranches(), std::vector<std::string>{"plan"});
    // Equal newest-first lists show that the tie at 7 µs keeps the same order after loading.
    EXPECT_EQ(TemporalCoreTestAccess{loaded}.versionsNewestFirst("a"),
              TemporalCoreTestAccess{core}.versionsNewestFirst("a"));
}

TEST(Persistence, FailedLoadLeavesEvenTheInterningTablesAlone) {
    TemporalCore core;
    core.addEvent(makeEvent("kept", 0, 1, 2));
    TempDir dir;
    // Two good records, then a third cut off; refuted names would follow.
    auto bytes = Bytes{}.header(3).record("new-1").record("new-2").data + Bytes{}.str("new-3").i64(0).data;
    writeFile(dir.file("cut"), bytes);

    const TemporalCoreTestAccess access{core};
    const auto before = core.getAllEvents();
    const auto clock = access.lastTransactionTime();
    EXPECT_EQ(errorOf([&] { TemporalPersistence(core).load(dir.file("cut")); }), truncated);
    expectSameEvents(core.getAllEvents(), before);
    // Only "kept" is interned, so new-1 and new-2, though read in full, never reached the tables.
    EXPECT_EQ(access.nextEventId(), 2u);
    EXPECT_EQ(access.nextBranchId(), 1u);
    EXPECT_FALSE(core.lookupEventId("new-1"));
    // The transaction clock is unchanged as well.
    EXPECT_EQ(access.lastTransactionTime(), clock);
}

TEST(Persistence, CountsClaimingMoreThanTheFileHoldsFailWithoutHugeAllocation) {
    TempDir dir;
    // Each file claims 0xFFFFFFFF items and then ends; a loader sizing storage by the count would
    // ask for billions of entries, yet the load must fail as truncated.
    const std::vector<std::string> files = {
        Bytes{}.header(0xFFFFFFFF).data,                                                      // events
        Bytes{}.header(1).str("e").i64(0).i64(0).i64(0).str("").u32(0xFFFFFFFF).data,         // data entries
        Bytes{}.header(1).str("e").i64(0).i64(0).i64(0).str("").u32(0).u32(0xFFFFFFFF).data,  // links
        Bytes{}.header(0).u32(0xFFFFFFFF).data,                                               // refuted names
    };
    for (const auto& bytes : files) {
        writeFile(dir.file("lying"), bytes);
        TemporalCore core;
        EXPECT_EQ(errorOf([&] { TemporalPersistence(core).load(dir.file("lying")); }), truncated);
        EXPECT_TRUE(core.getAllEvents().empty());
    }
}

TEST(Persistence, OutOfRangeTimeIsRefusedBeforeAnyFileIsTouched) {
    // Times are written as nanoseconds in an int64, so microseconds must lie within max / 1000 in
    // either direction; limit + 1 would overflow when multiplied by 1000.
    const std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
    TempDir dir;
    for (const std::int64_t micros : {limit + 1, -limit - 1}) {
        TemporalCore core;
        core.addEvent(makeEvent("e", 0, micros, 0));
        // Even where the file could not be opened, the store's fault is the one reported.
        EXPECT_EQ(errorOf([&] { TemporalPersistence(core).save(dir.file("missing/snap")); }),
                  "persistence: time outside the range of 64-bit nanoseconds (1677-09-21 to 2262-04-11)");
    }
    // Nothing was created in the directory, not even a temporary.
    EXPECT_TRUE(dir.entries().empty());

    TemporalCore edge;  // the extremes themselves fit
    edge.addEvent(makeEvent("e", -limit, limit, limit));
    TemporalPersistence(edge).save(dir.file("edge"));
    TemporalCore loaded;
    TemporalPersistence(loaded).load(dir.file("edge"));
    expectSameEvents(loaded.getAllEvents(), edge.getAllEvents());
}

TEST(Persistence, PathWithNulIsRefusedAsUnopenable) {
    TempDir dir;
    const std::string shown = dir.file("snap");  // what() ends at the NUL
    const std::string path = shown + std::string(1, '\0') + "tail";
    // A valid empty snapshot under the shown name: header with no events, then a zero count of
    // refuted names.
    writeFile(shown, Bytes{}.header(0).u32(0).data);
    TemporalCore core;
    core.addEvent(makeEvent("e", 0, 1, 2));
    TemporalPersistence persistence(core);
    // what() stops at the NUL, so the message shows only the part before it.
    EXPECT_EQ(errorOf([&] { persistence.save(path); }), "TemporalPersistence::save: cannot open " + shown);
    EXPECT_EQ(errorOf([&] { persistence.load(path); }), "TemporalPersistence::load: cannot open " + shown);
    // The file named by the part before the NUL is neither replaced nor read into the store.
    EXPECT_EQ(readFile(shown), Bytes{}.header(0).u32(0).data);
    EXPECT_EQ(core.getAllEvents().size(), 1u);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"snap"});
}

// Which kind of error a failed load throws.
enum class Fault { None, Corrupt, Version, Unreadable };

template <typename Action>
Fault faultOf(Action&& action) {
    // The two snapshot error types are caught before runtime_error, so the general handler cannot
    // claim them first.
    try {
        action();
    } catch (const SnapshotCorrupt&) {
        return Fault::Corrupt;
    } catch (const SnapshotVersionError&) {
        return Fault::Version;
    } catch (const std::runtime_error&) {
        return Fault::Unreadable;
    }
    return Fault::None;
}

TEST(Persistence, LoadTellsDamageAndVersionApartFromUnreadableFiles) {
    struct Case {
        std::string name;
        std::string bytes;  // written to the file; a case without bytes loads `name` as it is
        Fault fault;
    };
    TempDir dir;
    const std::vector<Case> cases = {
        {"missing", "", Fault::Unreadable},
        {".", "", Fault::Unreadable},  // a folder opens, but reading it fails
        {"magic", Bytes{}.raw("ORVELIN-XX").u32(1).u32(0).u32(0).data, Fault::Corrupt},
        {"short-magic", "ORVEL", Fault::Corrupt},
        {"version", Bytes{}.raw("ORVELIN-TP").u32(2).u32(0).u32(0).data, Fault::Version},
        {"version-cut", Bytes{}.raw("ORVELIN-TP").raw("\x01").data, Fault::Corrupt},
        {"record-cut", Bytes{}.header(1).str("e").i64(0).data, Fault::Corrupt},
        {"absurd-length", Bytes{}.header(1).u32(268'435'457).data, Fault::Corrupt},
        {"lying-count", Bytes{}.header(0xFFFFFFFF).data, Fault::Corrupt},
        {"names-cut", Bytes{}.header(0).u32(1).data, Fault::Corrupt},
    };
    for (const Case& c : cases) {
        if (!c.bytes.empty()) writeFile(dir.file(c.name), c.bytes);
        TemporalCore core;
        EXPECT_EQ(faultOf([&] { TemporalPersistence(core).load(dir.file(c.name)); }), c.fault) << c.name;
        EXPECT_TRUE(core.getAllEvents().empty()) << c.name;
    }
    TemporalCore core;  // a file that cannot be written is no damage to any snapshot
    EXPECT_EQ(faultOf([&] { TemporalPersistence(core).save(dir.file("missing/snap")); }), Fault::Unreadable);
}

// Runs `save` in a child process whose files may not grow beyond `limit` bytes, so that a
// write fails part-way; the child exits 0 when the save failed with `message`.
void saveUnderFileSizeLimit(TemporalCore& core, const std::string& path, rlim_t limit, const std::string& message) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits are both set to `limit`; with SIGXFSZ ignored, a write past the limit
    // fails with an error instead of killing the child.
    const rlimit small{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &small);
    const auto error = errorOf([&] { TemporalPersistence(core).save(path); });
    // The child reports through its exit status, which EXPECT_EXIT reads: 0 means the save failed
    // with the expected message.
    std::exit(error == message ? 0 : 1);
}

TEST(PersistenceDeathTest, FailedWriteKeepsTheOldSnapshotAndLeavesNoTemporary) {
    TempDir dir;
    const auto path = dir.file("snap");
    // The previous snapshot: one record, then a zero count of refuted names.
    const std::string old_bytes = Bytes{}.header(1).record("old").u32(0).data;
    writeFile(path, old_bytes);
    TemporalCore large = largeStore();
    TemporalCore small;
    small.addEvent(makeEvent("e", 0, 1, 2));

    // Refused while the buffer drains in mid-save, and refused only at the final flush.
    EXPECT_EXIT(saveUnderFileSizeLimit(large, path, 100'000, "persistence: write failed"), testing::ExitedWithCode(0),
                "");
    // The small store fits in the buffer, so its first write happens at the final flush, and save
    // reports the failure in its own words with the path.
    EXPECT_EXIT(saveUnderFileSizeLimit(small, path, 50, "TemporalPersistence::save: write failed for " + path),
                testing::ExitedWithCode(0), "");
    // The children ran as separate processes, yet their failed saves left the old bytes in place
    // and no temporary in the directory.
    EXPECT_EQ(readFile(path), old_bytes);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"snap"});
}

}  // namespace
}  // namespace orvelin
