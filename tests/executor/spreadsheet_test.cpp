// Spreadsheets read through laptop.files.read, one fixture per format, and the reader's bounds.
#include "executor/spreadsheet/spreadsheet.h"

#include "fuzz/spreadsheet_entry.h"
#include "sheet_fixtures.h"
#include "tool_fixture.h"

namespace brisko::executor::testing {
namespace {

using spreadsheet::Cell;
using spreadsheet::Format;

// One row of the format table: the name the fixture is written under and the builder that turns
// the shared sample sheets into that format's bytes.
struct FormatCase {
    const char* file;
    std::string (*build)(const std::vector<FixSheet>&);
};

// These two wrappers fit the one-argument builder slot and differ only in the flag handed to
// xlsx_bytes: false here, true in xlsx_inline.
std::string xlsx_shared(const std::vector<FixSheet>& s) { return xlsx_bytes(s, false); }
std::string xlsx_inline(const std::vector<FixSheet>& s) { return xlsx_bytes(s, true); }

// report.XLSX and macro.xlsm are built by the same builder from the same sheets, so those two
// cases differ only in the file name passed to the read, one of them in upper case.
const std::vector<FormatCase> formats = {
    {"report.XLSX", xlsx_shared}, {"inline.xlsx", xlsx_inline}, {"macro.xlsm", xlsx_shared},
    {"binary.xlsb", xlsb_bytes},  {"open.ods", ods_bytes},      {"old.xls", xls_bytes},
};

class SpreadsheetTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        // Every fixture is written inside this directory, and it is the one directory handed to
        // each call.
        granted_ = dir("g");
    }
    fs::path granted_;
};

TEST_F(SpreadsheetTest, EveryFormatGivesTheSameText) {
    for (const auto& f : formats) {
        const std::string bytes = f.build(sample_sheets());
        write_file(granted_ / f.file, bytes);
        const auto got =
            call("laptop.files.read", {{"path", (granted_ / f.file).native()}}, {granted_});
        ASSERT_TRUE(got) << f.file << ": " << got.error();
        // Every format must yield this same text byte for byte; only the xls case edits its copy.
        std::string want = sample_text();
        // FreeXL types boolean and error cells of xls files as integers.
        if (std::string_view(f.file).ends_with(".xls")) {
            // The run "Cup,,true,#DIV/0!" is 17 characters, so exactly it becomes "Cup,,1,1"; if
            // sample_text ever loses that run, find returns npos and replace throws.
            want.replace(want.find("Cup,,true,#DIV/0!"), 17, "Cup,,1,1");
        }
        EXPECT_EQ(got->text, want) << f.file;
        EXPECT_EQ(got->data, json({{"bytes", bytes.size()},
                                   {"kind", "spreadsheet"},
                                   {"path", (granted_ / f.file).native()},
                                   {"truncated", false}}))
            << f.file;
    }
}

TEST_F(SpreadsheetTest, TextStopsGrowingAt200000Bytes) {
    // Two-byte characters: the stop at 200,000 bytes comes long before the 200,000-character cut.
    std::vector<FixCell> cells;
    std::string ten;
    // Each "é" is two bytes in UTF-8, so ten of them make 20 bytes, and 21 with the row's newline.
    for (int i = 0; i < 10; ++i) ten += "é";
    for (int r = 0; r < 12000; ++r) cells.push_back(str(r, 0, ten));
    write_file(granted_ / "long.xlsx",
               xlsx_bytes({{"Long", cells}, {"After", {str(0, 0, "never")}}}, true));
    const auto got =
        call("laptop.files.read", {{"path", (granted_ / "long.xlsx").native()}}, {granted_});
    ASSERT_TRUE(got) << got.error();
    // Each row line is 21 bytes: the 9,524th row reaches 200,000 bytes and is the last one.
    const std::string header = "## Sheet: Long\n";
    std::string want = header;
    // The 15-byte header plus 9,523 rows is 199,998 bytes, still short; the 9,524th row brings it
    // to 200,019, and dropping the last newline leaves 200,018. The "After" sheet never shows.
    for (int r = 0; r < 9524; ++r) want += ten + "\n";
    want.pop_back();
    ASSERT_GE(want.size(), 200'000u);
    EXPECT_EQ(got->text, want);
    // The data block still reports truncated as false although the text stops short of the second
    // sheet.
    EXPECT_EQ(got->data["truncated"], false);
}

TEST_F(SpreadsheetTest, RefusedAndBrokenWorkbooks) {
    // Eight MiB of spaces packs to a few KB: a ratio no real sheet has.
    std::string bomb_sheet =
        R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
        std::string(8u << 20, ' ') + "</sheetData></worksheet>";
    // The member is 8u << 20 = 8,388,608 spaces plus its tags; the archive holds only a workbook
    // and that one sheet.
    const std::string bomb =
        zip_bytes({{"xl/workbook.xml",
                    R"(<workbook><sheets><sheet name="a" r:id="rId1"/></sheets></workbook>)"},
                   {"xl/worksheets/sheet1.xml", bomb_sheet}});
    write_file(granted_ / "bomb.xlsx", bomb);
    write_file(granted_ / "notzip.xlsx", "just text");
    write_file(granted_ / "cut.xlsb", xlsb_bytes(sample_sheets()).substr(0, 200));
    write_file(granted_ / "cut.xls", xls_bytes(sample_sheets()).substr(0, 1000));
    write_file(granted_ / "empty.ods", "");

    // Errors are matched by prefix, so cut.xls passes with any message after "couldn't open the
    // spreadsheet: ".
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"bomb.xlsx",
         "couldn't open the spreadsheet: xl/worksheets/sheet1.xml is compressed more "
         "than 500 to 1, like a zip bomb; refusing it"},
        {"notzip.xlsx", "couldn't open the spreadsheet: not a zip archive: Not a zip archive"},
        {"cut.xlsb", "couldn't open the spreadsheet: not a zip archive: Not a zip archive"},
        {"cut.xls", "couldn't open the spreadsheet: "},
        {"empty.ods", "couldn't open the spreadsheet: content.xml is missing"},
    };
    for (const auto& [file, want] : cases) {
        const auto got =
            call("laptop.files.read", {{"path", (granted_ / file).native()}}, {granted_});
        // got->text is read only when the call unexpectedly succeeded, since the message after <<
        // is built only on failure.
        ASSERT_FALSE(got) << file << " read as: " << got->text;
        EXPECT_TRUE(got.error().starts_with(want)) << file << ": " << got.error();
    }
}

TEST_F(SpreadsheetTest, MembersAboveTheLimitsAreRefused) {
    spreadsheet::Limits small;
    // 64 × 1024 = 65,536, the number the message must show; the 100,000-byte workbook.xml is above
    // it.
    small.max_member_bytes = 64 * 1024;
    const auto big = spreadsheet::open_workbook(
        Format::Xlsx, zip_bytes({{"xl/workbook.xml", std::string(100'000, ' ')}}), small);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "xl/workbook.xml unpacks to more than 65536 bytes; refusing it");

    // Resetting to the default limits first keeps the 64 KiB member cap from tripping, so the two
    // 100,000-byte members fail only on their 200,000-byte sum against 150,000.
    small = {};
    small.max_total_bytes = 150'000;
    const auto total = spreadsheet::open_workbook(
        Format::Ods,
        zip_bytes({{"a", std::string(100'000, 'a')}, {"b", std::string(100'000, 'b')}}), small);
    ASSERT_FALSE(total);
    EXPECT_EQ(total.error(), "the workbook unpacks to more than 150000 bytes; refusing it");
}

TEST_F(SpreadsheetTest, OversizedFileIsRefusedBeforeOpening) {
    const fs::path p = granted_ / "huge.xlsx";
    write_file(p, "");
    // 26,214,401 is 25 × 1,048,576 plus one byte; the size comes from resize_file, with no
    // contents written.
    fs::resize_file(p, 26'214'401);
    const auto got = call("laptop.files.read", {{"path", p.native()}}, {granted_});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "“" + p.native() + "” is too big to read (25.0 MB)");
}

TEST(CellTexts, TypesAndQuoting) {
    // Numbers print without an exponent or trailing zeros (1e20 gives 21 digits, 1.5e-7 gives
    // 0.00000015), -0.0 prints as "0", and a date serial prints as its number. Text with a comma,
    // quote or newline is wrapped in quotes, with inner quotes doubled.
    const std::vector<std::pair<Cell, std::string>> cases = {
        {Cell{}, ""},
        {Cell::real(3.0), "3"},
        {Cell::real(2.5), "2.5"},
        {Cell::real(0.1), "0.1"},
        {Cell::real(-0.0), "0"},
        {Cell::real(1e15), "1000000000000000"},
        {Cell::real(1e20), "100000000000000000000"},
        {Cell::real(1.5e-7), "0.00000015"},
        {Cell::real(123456789012.25), "123456789012.25"},
        {Cell::whole(-42), "-42"},
        {Cell::flag(true), "true"},
        {Cell::flag(false), "false"},
        {Cell{Cell::Kind::DateSerial, 45292.5, 0, false, {}}, "45292.5"},
        {Cell::iso("2024-01-15T10:30:00"), "2024-01-15T10:30:00"},
        {Cell::error("#N/A"), "#N/A"},
        {Cell::string("a,b"), "\"a,b\""},
        {Cell::string("say \"hi\""), "\"say \"\"hi\"\"\""},
        {Cell::string("two\nlines"), "\"two\nlines\""},
        {Cell::string("plain"), "plain"},
    };
    for (const auto& [cell, want] : cases) {
        // cell_texts maps a row to one text per cell; each case is a one-cell row.
        EXPECT_EQ(spreadsheet::cell_texts(std::vector<Cell>{cell}).at(0), want) << want;
    }
}

// The fuzz target's seed corpus runs here too, plus every truncation and a bit flip of each seed.
TEST(SpreadsheetCorpus, ReplaysWithoutCrashing) {
    const fs::path corpus = fs::path(BRISKO_SPREADSHEET_CORPUS);
    std::size_t seeds = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        const std::string bytes = read_file(entry.path());
        ++seeds;
        EXPECT_EQ(
            fuzz_spreadsheet(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
        // The step is size / 64 but at least 1: a 6,400-byte seed is cut every 100 bytes, and a
        // seed under 64 bytes at every byte. Since cut stays below size, flipped[cut] is always in
        // range.
        for (std::size_t cut = 0; cut < bytes.size();
             cut += std::max<std::size_t>(1, bytes.size() / 64)) {
            // Truncated and flipped inputs are only run, not checked for a result: returning at
            // all is the test.
            fuzz_spreadsheet(reinterpret_cast<const std::uint8_t*>(bytes.data()), cut);
            std::string flipped = bytes;
            flipped[cut] = static_cast<char>(flipped[cut] ^ 0x5A);
            fuzz_spreadsheet(reinterpret_cast<const std::uint8_t*>(flipped.data()), flipped.size());
        }
    }
    // At least five seeds, so an empty or misplaced corpus directory cannot pass with nothing
    // replayed.
    EXPECT_GE(seeds, 5u);
}

// Inputs the fuzzer found: FreeXL overflows a buffer, recurses without end and spins on these.
// The xls reader's child process turns each into an error.
TEST_F(SpreadsheetTest, XlsReaderFaultsStayInItsChildProcess) {
    for (const auto& entry : fs::directory_iterator(
             fs::path(BRISKO_SPREADSHEET_CORPUS).parent_path() / "regressions")) {
        const std::string bytes = read_file(entry.path());
        EXPECT_EQ(
            fuzz_spreadsheet(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
        spreadsheet::Limits limits;
        limits.xls_timeout = std::chrono::seconds(3);
        limits.xls_cpu_seconds = 2;
        // The fuzz entry gets the whole input, while open_workbook gets it without its first byte,
        // read as xls with a 3-second wall-clock limit and 2 CPU seconds, so a spinning input ends
        // in an error quickly.
        const auto got = spreadsheet::open_workbook(Format::Xls, bytes.substr(1), limits);
        EXPECT_FALSE(got) << entry.path();
    }
}

}  // namespace
}  // namespace brisko::executor::testing
