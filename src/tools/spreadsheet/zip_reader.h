// A zip archive in memory with bounded unpacking (libzip).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/spreadsheet/spreadsheet.h"

namespace brisko::tools::spreadsheet {

class ZipReader;

// One member being unpacked piece by piece, so a reader holds a window of it, never the whole.
// The same bounds as ZipReader::read apply.
class ZipEntry {
  public:
    ZipEntry(ZipEntry&& other) noexcept;
    ZipEntry& operator=(ZipEntry&&) = delete;
    ~ZipEntry();

    // Up to `size` more bytes; 0 at the end of the member.
    std::expected<std::size_t, std::string> read(char* into, std::size_t size);
    const std::string& name() const { return name_; }

  private:
    friend class ZipReader;
    ZipEntry() = default;
    std::string name_;
    void* file_ = nullptr;  // zip_file_t*
    std::uint64_t declared_ = 0;
    std::uint64_t got_ = 0;
};

class ZipReader {
  public:
    // Opens the archive and checks every member's declared size against the limits.
    static std::expected<std::unique_ptr<ZipReader>, std::string> open(std::string bytes,
                                                                       const Limits& limits);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    bool has(std::string_view name) const;
    const Limits& limits() const { return limits_; }
    // The member unpacked; never more than its declared size or the limits allow.
    std::expected<std::string, std::string> read(std::string_view name);
    // The member to unpack piece by piece. Unpacking the same member again does not count
    // against the workbook's total a second time.
    std::expected<ZipEntry, std::string> open_entry(std::string_view name);

  private:
    ZipReader() = default;
    std::string bytes_;
    void* archive_ = nullptr;  // zip_t*
    Limits limits_;
    std::uint64_t unpacked_ = 0;
    std::vector<std::int64_t> counted_;  // members already counted in unpacked_
    std::int64_t find(std::string_view name) const;
};

// Joins an OPC relationship target to the folder of its source part ("xl/" + "worksheets/a.xml";
// an absolute target "/xl/a.xml" stands alone). ".." and "." components are resolved.
std::string resolve_part(std::string_view base_folder, std::string_view target);

}  // namespace brisko::tools::spreadsheet
