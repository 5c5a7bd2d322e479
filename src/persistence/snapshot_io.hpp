// Byte-level and file-level input and output for snapshot files.
//
// SnapshotWriter encodes little-endian fields into a large buffer that drains to a file
// descriptor; SnapshotReader decodes them from a file held whole in memory. FileReplacement
// is the file a save writes: a temporary beside the target that replaces the target only
// once everything reached the disk, and that vanishes otherwise.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvelin::detail {

// The value with its bytes in little-endian order (the same value on little-endian hosts).
template <typename Unsigned>
constexpr Unsigned littleEndian(Unsigned value) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        return value;
    } else {
        Unsigned swapped = 0;
        for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
            swapped = static_cast<Unsigned>((swapped << 8U) | ((value >> (8U * i)) & 0xFFU));
        }
        return swapped;
    }
}

// Longest string a snapshot reader accepts (256 MiB), so that a corrupt length cannot make
// it allocate gigabytes.
inline constexpr std::uint64_t max_snapshot_string = 268'435'456;

// Texts thrown by the writer and the reader.
inline constexpr std::string_view write_failed_message = "persistence: write failed";
inline constexpr std::string_view truncated_message = "persistence: read failed (truncated)";

// Appends little-endian fields to a buffer and writes the buffer out whenever it fills.
// A write refused while draining throws std::runtime_error("persistence: write failed").
class SnapshotWriter {
public:
    // Size of the buffer that batches the many small fields into few system calls.
    static constexpr std::size_t buffer_size = std::size_t{1} << 20;

    // Writes to `fd`, which the caller keeps open.
    explicit SnapshotWriter(int fd);

    // Appends raw bytes.
    void putBytes(std::string_view bytes) {
        if (bytes.size() > buffer_size - used_) {
            putLargeBytes(bytes);
            return;
        }
        std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
    }
    // Appends an unsigned 32-bit integer.
    void putU32(std::uint32_t value) { putLittleEndian(value); }
    // Appends a signed 64-bit integer.
    void putI64(std::int64_t value) { putLittleEndian(static_cast<std::uint64_t>(value)); }
    // Appends an IEEE 754 binary64 value.
    void putF64(double value) { putLittleEndian(std::bit_cast<std::uint64_t>(value)); }
    // Appends a u32 byte count and the bytes; the caller has checked that the count fits.
    void putString(std::string_view text) {
        putU32(static_cast<std::uint32_t>(text.size()));
        putBytes(text);
    }

    // Writes out everything still buffered; false when the file refused some of it.
    [[nodiscard]] bool flush();

private:
    // The fields are small and many, so the common case stays inline.
    template <typename Unsigned>
    void putLittleEndian(Unsigned value) {
        if (sizeof(Unsigned) > buffer_size - used_) {
            drain();
        }
        const Unsigned little = littleEndian(value);
        std::memcpy(buffer_.get() + used_, &little, sizeof little);
        used_ += sizeof little;
    }
    void putLargeBytes(std::string_view bytes);
    void drain();

    int fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
};

// Reads little-endian fields from bytes in memory, front to back. Reading past the end
// throws std::runtime_error("persistence: read failed (truncated)").
class SnapshotReader {
public:
    // Reads from `bytes`, which must outlive the reader.
    explicit SnapshotReader(std::string_view bytes) noexcept;

    // The next `count` bytes.
    std::string_view takeBytes(std::size_t count);
    // The next unsigned 32-bit integer.
    std::uint32_t takeU32();
    // The next signed 64-bit integer.
    std::int64_t takeI64();
    // The next IEEE 754 binary64 value.
    double takeF64();
    // The next u32-counted string. A count above max_snapshot_string throws the
    // absurdly-long-string error; a count beyond the bytes left throws truncated at once.
    std::string takeString();
    // takeString() without the copy: a view into the bytes being read.
    std::string_view takeStringView();

    // Number of bytes not yet read.
    std::size_t remaining() const noexcept { return bytes_.size() - position_; }

private:
    template <typename Unsigned>
    Unsigned takeLittleEndian();

    std::string_view bytes_;
    std::size_t position_ = 0;
};

// The whole content of the file at `path`; nothing when it cannot be opened. Memory grows
// with what is actually read. A failing read throws the truncated error.
std::optional<std::string> readWholeFile(const std::string& path);

// The file a save writes. For a regular file, or a path not taken yet, that is a new
// temporary beside the target, named ".<name>.orvelin-tmp.<pid>.<random>"; commit() renames
// it over the target, and until then the target is untouched. An uncommitted temporary is
// removed when the object dies. A target that exists but cannot be replaced (a device, a
// pipe, a file reached through /proc without a name of its own) is written in place.
class FileReplacement {
public:
    // Prepares the file for `path`; nothing when the temporary cannot be created or the
    // existing target could not be opened for writing. Follows a symbolic link to its file.
    static std::optional<FileReplacement> create(const std::string& path);

    FileReplacement(FileReplacement&& other) noexcept;
    FileReplacement& operator=(FileReplacement&&) = delete;
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    ~FileReplacement();

    // Descriptor to write the new content to.
    int fd() const noexcept { return fd_; }

    // Makes the written content the target's: fsync, close, rename, fsync of the directory.
    // False on failure; the target is then unchanged unless only the directory fsync
    // failed, after the rename. On success removes temporaries of the same target left
    // by processes that no longer run.
    [[nodiscard]] bool commit();

private:
    FileReplacement(int fd, std::string target, std::string directory, std::string temporary) noexcept;
    void discard() noexcept;
    void removeStaleTemporaries() const noexcept;

    int fd_;
    std::string target_;     // file the content is meant for
    std::string directory_;  // its directory; empty when writing in place
    std::string temporary_;  // path of the temporary; empty when none is pending
};

}  // namespace orvelin::detail
