// A zip archive in memory with bounded unpacking (libzip).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "tools/spreadsheet/spreadsheet.h"

namespace brisko::tools::spreadsheet {

class ZipReader {
  public:
    // Opens the archive and checks every member's declared size against the limits.
    static std::expected<std::unique_ptr<ZipReader>, std::string> open(std::string bytes,
                                                                       const Limits& limits);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    bool has(std::string_view name) const;
    // The member unpacked; never more than its declared size or the limits allow.
    std::expected<std::string, std::string> read(std::string_view name);

  private:
    ZipReader() = default;
    std::string bytes_;
    void* archive_ = nullptr;  // zip_t*
    Limits limits_;
    std::uint64_t unpacked_ = 0;
    std::int64_t find(std::string_view name) const;
};

// Joins an OPC relationship target to the folder of its source part ("xl/" + "worksheets/a.xml";
// an absolute target "/xl/a.xml" stands alone). ".." and "." components are resolved.
std::string resolve_part(std::string_view base_folder, std::string_view target);

}  // namespace brisko::tools::spreadsheet
