#include "persistence/snapshot_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

namespace orvelin::detail {

namespace {

// Closes a descriptor when the scope ends.
class DescriptorGuard {
public:
    explicit DescriptorGuard(int fd) noexcept : fd_(fd) {}
    DescriptorGuard(const DescriptorGuard&) = delete;
    DescriptorGuard& operator=(const DescriptorGuard&) = delete;
    ~DescriptorGuard() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

private:
    int fd_;
};

struct DirectoryCloser {
    void operator()(DIR* listing) const noexcept { ::closedir(listing); }
};

bool writeAll(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// ---- names of temporaries --------------------------------------------------------------

constexpr std::string_view temporary_marker = ".orvelin-tmp.";
constexpr std::string_view random_alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t random_length = 6;
// Keeps ".<name>.orvelin-tmp.<pid>.<random>" within the 255-byte limit of a file name.
constexpr std::size_t max_name_in_temporary = 200;

std::string temporaryPrefix(std::string_view name) {
    std::string prefix = ".";
    prefix += name.substr(0, max_name_in_temporary);
    prefix += temporary_marker;
    return prefix;
}

std::uint64_t splitMix(std::uint64_t x) noexcept {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27U)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31U);
}

// Unpredictable enough to keep concurrent savers apart; O_EXCL settles any collision.
std::string randomSuffix(std::uint64_t attempt) {
    std::uint64_t bits =
        splitMix(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 (static_cast<std::uint64_t>(::getpid()) << 32U) ^ (attempt * 0x2545F4914F6CDD1DULL));
    std::string suffix;
    for (std::size_t i = 0; i < random_length; ++i) {
        suffix += random_alphabet[bits % random_alphabet.size()];
        bits /= random_alphabet.size();
    }
    return suffix;
}

// The process id inside a temporary's name "<prefix><pid>.<random>", if `entry` is one.
std::optional<pid_t> temporaryOwner(std::string_view entry, std::string_view prefix) {
    if (!entry.starts_with(prefix)) {
        return std::nullopt;
    }
    entry.remove_prefix(prefix.size());
    const auto dot = entry.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot > 9 || entry.size() - dot - 1 != random_length) {
        return std::nullopt;
    }
    pid_t pid = 0;
    for (const char c : entry.substr(0, dot)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        pid = pid * 10 + (c - '0');
    }
    const auto random = entry.substr(dot + 1);
    const bool well_formed = std::all_of(random.begin(), random.end(),
                                         [](char c) { return random_alphabet.find(c) != std::string_view::npos; });
    if (!well_formed || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

bool processIsGone(pid_t pid) noexcept { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::string joinPath(const std::string& directory, std::string_view name) {
    std::string path = directory;
    if (path.back() != '/') {
        path += '/';
    }
    path += name;
    return path;
}

bool isSymbolicLink(const std::string& path) noexcept {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// The name of the file a symbolic link leads to, if that name still leads to the same
// file (a link into /proc may name a deleted or anonymous file).
std::optional<std::string> linkedName(const std::string& path, const struct stat& linked) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    struct stat status {};
    if (!resolved || ::stat(resolved.get(), &status) != 0 || status.st_dev != linked.st_dev ||
        status.st_ino != linked.st_ino) {
        return std::nullopt;
    }
    return std::string(resolved.get());
}

// Makes the rename durable. Only an error of the device counts as failure: a directory
// that cannot be opened or a file system without directory fsync leaves nothing to do.
bool syncDirectory(const std::string& directory) noexcept {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    const DescriptorGuard guard(fd);
    return ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
}

}  // namespace

// ---- SnapshotWriter ------------------------------------------------------------------------

SnapshotWriter::SnapshotWriter(int fd) : fd_(fd), buffer_(std::make_unique_for_overwrite<char[]>(buffer_size)) {}

void SnapshotWriter::drain() {
    const bool written = writeAll(fd_, buffer_.get(), used_);
    used_ = 0;
    if (!written) {
        throw std::runtime_error(std::string(write_failed_message));
    }
}

// Bytes that do not fit what is left of the buffer: drain, then buffer them or, if they
// would fill the buffer anyway, write them straight through.
void SnapshotWriter::putLargeBytes(std::string_view bytes) {
    drain();
    if (bytes.size() < buffer_size) {
        std::memcpy(buffer_.get(), bytes.data(), bytes.size());
        used_ = bytes.size();
    } else if (!writeAll(fd_, bytes.data(), bytes.size())) {
        throw std::runtime_error(std::string(write_failed_message));
    }
}

bool SnapshotWriter::flush() {
    const bool written = writeAll(fd_, buffer_.get(), used_);
    used_ = 0;
    return written;
}

// ---- SnapshotReader ------------------------------------------------------------------------

SnapshotReader::SnapshotReader(std::string_view bytes) noexcept : bytes_(bytes) {}

std::string_view SnapshotReader::takeBytes(std::size_t count) {
    if (count > remaining()) {
        throw std::runtime_error(std::string(truncated_message));
    }
    const auto taken = bytes_.substr(position_, count);
    position_ += count;
    return taken;
}

template <typename Unsigned>
Unsigned SnapshotReader::takeLittleEndian() {
    Unsigned little = 0;
    std::memcpy(&little, takeBytes(sizeof little).data(), sizeof little);
    return littleEndian(little);
}

std::uint32_t SnapshotReader::takeU32() { return takeLittleEndian<std::uint32_t>(); }

std::int64_t SnapshotReader::takeI64() { return static_cast<std::int64_t>(takeLittleEndian<std::uint64_t>()); }

double SnapshotReader::takeF64() { return std::bit_cast<double>(takeLittleEndian<std::uint64_t>()); }

std::string SnapshotReader::takeString() { return std::string(takeStringView()); }

std::string_view SnapshotReader::takeStringView() {
    const std::uint32_t length = takeU32();
    if (length > max_snapshot_string) {
        throw std::runtime_error("persistence: absurdly long string (" + std::to_string(length) +
                                 " bytes) \xE2\x80\x94 file likely corrupt");
    }
    return takeBytes(length);
}

// ---- whole files -----------------------------------------------------------------------------

std::optional<std::string> readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    const DescriptorGuard guard(fd);

    constexpr std::size_t first_chunk = std::size_t{64} << 10;
    std::string content;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        content.reserve(static_cast<std::size_t>(status.st_size) + 1);  // +1 sees the end at once
    }
    for (;;) {
        if (content.size() == content.capacity()) {
            content.reserve(std::max(first_chunk, content.capacity() * 2));
        }
        const std::size_t filled = content.size();
        content.resize(content.capacity());
        const ssize_t got = ::read(fd, content.data() + filled, content.size() - filled);
        if (got < 0 && errno == EINTR) {
            content.resize(filled);
            continue;
        }
        if (got < 0) {
            throw std::runtime_error(std::string(truncated_message));
        }
        content.resize(filled + static_cast<std::size_t>(got));
        if (got == 0) {
            return content;
        }
    }
}

// ---- FileReplacement ------------------------------------------------------------------------

FileReplacement::FileReplacement(int fd, std::string target, std::string directory, std::string temporary) noexcept
    : fd_(fd), target_(std::move(target)), directory_(std::move(directory)), temporary_(std::move(temporary)) {}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      target_(std::move(other.target_)),
      directory_(std::move(other.directory_)),
      temporary_(std::exchange(other.temporary_, std::string())) {}

FileReplacement::~FileReplacement() { discard(); }

std::optional<FileReplacement> FileReplacement::create(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    struct stat status {};
    const bool exists = ::stat(path.c_str(), &status) == 0;
    if (exists && S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    std::optional<std::string> target = path;
    if (isSymbolicLink(path)) {
        if (!exists) {
            return std::nullopt;  // a dangling link
        }
        target = linkedName(path, status);
    }
    // A device, a pipe, or a file without a name of its own cannot be replaced.
    if (exists && (!S_ISREG(status.st_mode) || !target)) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) {
            return std::nullopt;
        }
        return FileReplacement(fd, path, std::string(), std::string());
    }
    // A snapshot the caller may not write stays as it is, as it would for a write in place.
    if (exists && ::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0) {
        return std::nullopt;
    }

    const auto slash = target->rfind('/');
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : target->substr(0, slash);
    const std::string name = slash == std::string::npos ? *target : target->substr(slash + 1);
    if (name.empty()) {
        return std::nullopt;
    }

    // A memory is private: a new file is readable by its owner alone, whatever the umask; a
    // replacement keeps the permissions of the file it replaces and is never more open than
    // that while written.
    const mode_t mode = exists ? (status.st_mode & 0777) : 0600;
    const std::string prefix = joinPath(directory, temporaryPrefix(name)) + std::to_string(::getpid()) + ".";
    constexpr int attempts = 100;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::string temporary = prefix + randomSuffix(static_cast<std::uint64_t>(attempt));
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno == EEXIST) {
            continue;
        }
        if (fd < 0) {
            return std::nullopt;
        }
        FileReplacement file(fd, std::move(*target), std::move(directory), std::move(temporary));
        // Keep the owner where permitted (a save by root into a user's file), then the
        // mode, which a change of owner may have narrowed and the umask may have changed.
        if (exists && (status.st_uid != ::geteuid() || status.st_gid != ::getegid())) {
            [[maybe_unused]] const int kept = ::fchown(fd, status.st_uid, status.st_gid);
        }
        if (::fchmod(fd, mode) != 0) {
            return std::nullopt;
        }
        return file;
    }
    return std::nullopt;
}

bool FileReplacement::commit() {
    if (directory_.empty()) {
        return ::close(std::exchange(fd_, -1)) == 0;
    }
    if (::fsync(fd_) != 0 || ::close(std::exchange(fd_, -1)) != 0 ||
        ::rename(temporary_.c_str(), target_.c_str()) != 0) {
        discard();
        return false;
    }
    temporary_.clear();
    if (!syncDirectory(directory_)) {
        return false;
    }
    removeStaleTemporaries();
    return true;
}

void FileReplacement::discard() noexcept {
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

// A temporary whose writer still runs may yet be renamed; only orphans go.
void FileReplacement::removeStaleTemporaries() const noexcept {
    try {
        const auto slash = target_.rfind('/');
        const std::string prefix = temporaryPrefix(slash == std::string::npos ? target_ : target_.substr(slash + 1));
        DIR* listing = ::opendir(directory_.c_str());
        if (listing == nullptr) {
            return;
        }
        const std::unique_ptr<DIR, DirectoryCloser> guard(listing);
        while (const dirent* entry = ::readdir(listing)) {
            const auto owner = temporaryOwner(entry->d_name, prefix);
            if (owner && processIsGone(*owner)) {
                ::unlinkat(::dirfd(listing), entry->d_name, 0);
            }
        }
    } catch (...) {
        // Tidying up is a courtesy; the save itself has succeeded.
    }
}

}  // namespace orvelin::detail
