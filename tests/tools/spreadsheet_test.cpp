// Spreadsheets read through laptop.files.read, one fixture per format, and the reader's bounds.
#include "tools/spreadsheet/spreadsheet.h"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include "fuzz/spreadsheet_entry.h"
#include "sheet_fixtures.h"
#include "testing/corpus.h"
#include "testing/eventually.h"
#include "testing/proc_files.h"
#include "tool_fixture.h"
#include "tools/files_common.h"
#include "tools/spreadsheet/xml_stream.h"
#include "tools/spreadsheet/zip_reader.h"

namespace brisko::tools::testing {
namespace {

using spreadsheet::Cell;
using spreadsheet::Format;
using spreadsheet::Sheet;

struct FormatCase {
    const char* file;
    std::string (*build)(const std::vector<FixSheet>&);
};

std::string xlsx_shared(const std::vector<FixSheet>& s) { return xlsx_bytes(s, false); }
std::string xlsx_inline(const std::vector<FixSheet>& s) { return xlsx_bytes(s, true); }
std::string xls_plain(const std::vector<FixSheet>& s) { return xls_bytes(s); }
std::string xlsb_plain(const std::vector<FixSheet>& s) { return xlsb_bytes(s); }

const std::vector<FormatCase> formats = {
    {"report.XLSX", xlsx_shared}, {"inline.xlsx", xlsx_inline}, {"macro.xlsm", xlsx_shared},
    {"binary.xlsb", xlsb_plain},  {"open.ods", ods_bytes},      {"old.xls", xls_plain},
};

constexpr std::string_view marker = "\n[… the rest of the file is not shown]";

// The laptop.files.read text of one sheet whose first row holds `cols` copies of `text`: the
// row is far longer than what is shown, so the text is its first 200,000 characters.
std::string first_row_shown(const std::string& sheet, const std::string& text, int cols) {
    std::string full = "## Sheet: " + sheet + "\n";
    for (int c = 0; c < cols && full.size() < 200'000; ++c) full += (c ? "," : "") + text;
    return full.substr(0, 200'000) + std::string(marker);
}

class SpreadsheetTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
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
        std::string want = sample_text();
        // FreeXL types boolean and error cells of xls files as integers.
        if (std::string_view(f.file).ends_with(".xls")) {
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
    for (int r = 0; r < 9524; ++r) want += ten + "\n";
    want.pop_back();
    ASSERT_GE(want.size(), 200'000u);
    EXPECT_EQ(got->text, want);
    EXPECT_EQ(got->data["truncated"], false);
}

// A few hundred bytes that repeat one long text over a million rows of 16,384 columns, and
// shared strings reused by every cell: the reader keeps the rows the text shows, one copy of
// each text, and the whole used range.
TEST_F(SpreadsheetTest, RepeatedTextsStayWithinTheTextBudget) {
    const std::string long_text(2000, 'x');
    const std::string ods = zip_bytes(
        {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
         {"content.xml",
          R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet><table:table table:name="S"><table:table-row table:number-rows-repeated="1000000"><table:table-cell table:number-columns-repeated="16384" office:value-type="string"><text:p>)" +
              long_text +
              R"(</text:p></table:table-cell></table:table-row></table:table><table:table table:name="Never"><table:table-row><table:table-cell office:value-type="string"><text:p>never</text:p></table:table-cell></table:table-row></table:table></office:spreadsheet></office:body></office:document-content>)"}});
    ASSERT_LT(ods.size(), 1000u);

    // Every cell of a grid shows one shared string. By hand for xlsx, where 40,000 cells show
    // 30,000 bytes each; the fixture writers would hold a copy per cell.
    std::string sheet_xml =
        R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
    for (int r = 0; r < 400; ++r) {
        sheet_xml += "<row>";
        for (int c = 0; c < 100; ++c) sheet_xml += R"(<c t="s"><v>0</v></c>)";
        sheet_xml += "</row>";
    }
    sheet_xml += "</sheetData></worksheet>";
    const std::string shared_text(30'000, 'y');
    const std::string xlsx = zip_bytes(
        {{"xl/workbook.xml",
          R"(<workbook xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="S" r:id="rId1"/><sheet name="Never" r:id="rId2"/></sheets></workbook>)"},
         {"xl/_rels/workbook.xml.rels",
          R"(<Relationships><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet2.xml"/><Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>)"},
         {"xl/sharedStrings.xml", "<sst><si><t>" + shared_text + "</t></si></sst>"},
         {"xl/worksheets/sheet1.xml", sheet_xml},
         {"xl/worksheets/sheet2.xml",
          R"(<worksheet><sheetData><row><c t="inlineStr"><is><t>never</t></is></c></row></sheetData></worksheet>)"}});
    const auto grid = [](int rows, int cols, const std::string& text) {
        std::vector<FixCell> cells;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) cells.push_back(str(r, c, text));
        }
        return std::vector<FixSheet>{{"S", cells}, {"Never", {str(0, 0, "never")}}};
    };
    // An xls string table record holds at most 8,224 bytes.
    const std::string grid_text(8'000, 'z');
    struct Case {
        const char* file;
        Format format;
        std::string bytes;
        std::string text;
        std::uint32_t rows;
        std::uint32_t cols;
    };
    const std::vector<Case> cases = {
        {"repeats.ods", Format::Ods, ods, long_text, 1'000'000, 16'384},
        {"shared.xlsx", Format::Xlsx, xlsx, shared_text, 400, 100},
        {"shared.xlsb", Format::Xlsb, xlsb_bytes(grid(30, 100, grid_text)), grid_text, 30, 100},
        {"shared.xls", Format::Xls, xls_bytes(grid(30, 100, grid_text)), grid_text, 30, 100},
    };
    for (const auto& c : cases) {
        write_file(granted_ / c.file, c.bytes);
        const auto got =
            call("laptop.files.read", {{"path", (granted_ / c.file).native()}}, {granted_});
        ASSERT_TRUE(got) << c.file << ": " << got.error();
        EXPECT_EQ(got->text, first_row_shown("S", c.text, static_cast<int>(c.cols))) << c.file;
        EXPECT_EQ(got->data["truncated"], true) << c.file;

        // The first row alone passes the budget: only its cells are kept, sharing one text.
        auto workbook = spreadsheet::open_workbook(c.format, c.bytes);
        ASSERT_TRUE(workbook) << c.file << ": " << workbook.error();
        const auto sheet = (*workbook)->read_sheet(0);
        ASSERT_TRUE(sheet) << c.file << ": " << sheet.error();
        EXPECT_EQ(sheet->rows, c.rows) << c.file;
        EXPECT_EQ(sheet->cols, c.cols) << c.file;
        ASSERT_EQ(sheet->cells.size(), c.cols) << c.file;
        EXPECT_EQ(sheet->cells.back().row, 0u) << c.file;
        EXPECT_EQ(sheet->cells.back().cell.str(), c.text) << c.file;
        EXPECT_EQ(sheet->cells.front().cell.text, sheet->cells.back().cell.text) << c.file;
    }
}

// Cells come in any order and twice; once the first rows hold the budget, later rows are left
// out but still widen the used range, and a late cell of an earlier row moves the cut up.
TEST(SheetBuilder, KeepsTheRowsThatReachTheBudget) {
    spreadsheet::Limits limits;
    limits.max_text_bytes = 10;
    spreadsheet::SheetBuilder b(limits);
    const auto add = [&](std::uint32_t r, std::uint32_t c, Cell cell) {
        ASSERT_TRUE(b.add(r, c, std::move(cell)));
    };
    add(3, 0, Cell::string("zzzzzzzzzz"));  // the budget at row 3
    EXPECT_TRUE(b.wants(3));
    EXPECT_FALSE(b.wants(4));
    add(4, 9, Cell::string("dropped"));
    add(0, 0, Cell::string("aaaa"));
    add(1, 0, Cell::string("bbb"));
    add(0, 0, Cell::string("AAAA"));  // the last value counts
    add(2, 1, Cell::string("cc"));
    add(2, 0, Cell::string("c"));  // rows 0 to 2 now hold 10 bytes: row 3 goes
    add(5, 7, Cell::whole(1));
    add(2, 2, Cell::real(1.5));  // the rest of the last row stays
    add(1, 5, Cell{});           // empty cells neither count nor widen
    const Sheet sheet = std::move(b).finish();
    EXPECT_EQ(sheet.rows, 6u);
    EXPECT_EQ(sheet.cols, 10u);
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> kept;
    for (const auto& c : sheet.cells) kept.emplace_back(c.row, c.col, cell_text(c.cell));
    EXPECT_EQ(kept, (decltype(kept){
                        {0, 0, "AAAA"}, {1, 0, "bbb"}, {2, 0, "c"}, {2, 1, "cc"}, {2, 2, "1.5"}}));

    limits = {};
    limits.max_cells = 2;
    spreadsheet::SheetBuilder few(limits);
    ASSERT_TRUE(few.add(0, 0, Cell::whole(1)));
    ASSERT_TRUE(few.add(0, 1, Cell::whole(2)));
    const auto third = few.add(0, 2, Cell::whole(3));
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), "the sheet has too many cells");
}

// FreeXL gives dates as text; they show as the serial day numbers an xlsx of the same numbers
// shows, in both date systems, also where FreeXL's calendar leaves the real one (the 1900 leap
// day, after February 2100).
TEST_F(SpreadsheetTest, XlsDatesShowTheirSerialNumbers) {
    constexpr std::uint16_t date = 14, date_time = 22, time = 21;
    const std::vector<FixSheet> sheets = {
        {"D",
         {dated(0, 0, 45306, date), dated(0, 1, 45306.5, date_time), dated(0, 2, 0.75, time),
          dated(1, 0, 61, date), dated(1, 1, 60, date), dated(1, 2, 1, date),
          dated(2, 0, 80000, date), dated(2, 1, 2958465, date), dated(2, 2, 45306.25, date_time)}}};
    const std::string want = "## Sheet: D\n45306,45306.5,0.75\n61,60,1\n80000,2958465,45306.25\n\n";
    struct Case {
        const char* file;
        std::string bytes;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"dates.xls", xls_bytes(sheets), want},
        {"dates.xlsx", xlsx_shared(sheets), want},
        {"dates1904.xls",
         xls_bytes(
             {{"D", {dated(0, 0, 45306, date), dated(0, 1, 1, date), dated(0, 2, 1.5, date_time)}}},
             true),
         "## Sheet: D\n45306,1,1.5\n\n"},
    };
    for (const auto& c : cases) {
        write_file(granted_ / c.file, c.bytes);
        const auto got =
            call("laptop.files.read", {{"path", (granted_ / c.file).native()}}, {granted_});
        ASSERT_TRUE(got) << c.file << ": " << got.error();
        EXPECT_EQ(got->text, c.want) << c.file;
    }
}

// The xls helper is a program of its own: it gets the workbook, its answer pipe and standard
// error, and none of the app's other descriptors (a shell tool's pipe it kept open would never
// see its end).
TEST_F(SpreadsheetTest, XlsReaderGetsOnlyItsOwnDescriptors) {
    int plain[2], cloexec[2], workbook[2];
    ASSERT_EQ(::pipe(plain), 0);
    ASSERT_EQ(::pipe2(cloexec, O_CLOEXEC), 0);
    // A pipe as the workbook keeps the helper waiting for its bytes while it is looked at.
    ASSERT_EQ(::pipe2(workbook, O_CLOEXEC), 0);
    auto result = std::async(std::launch::async, [&] {
        return spreadsheet::open_workbook_fd(Format::Xls, workbook[0]);
    });
    // The end of the workbook ends the helper, whatever the checks below find.
    struct EndWorkbook {
        int fd;
        ~EndWorkbook() {
            if (fd >= 0) ::close(fd);
        }
    } end_workbook{workbook[1]};

    // Hang guard only: the helper is up within milliseconds.
    pid_t helper = -1;
    const auto helper_found = [&] {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            // A process that ends meanwhile reads as nothing.
            const std::string stat = brisko::test::proc_file(entry.path() / "stat").value_or("");
            const std::size_t close = stat.rfind(')');
            if (close == std::string::npos || stat.find("(brisko-xls-read)") == std::string::npos)
                continue;
            std::istringstream rest(stat.substr(close + 2));
            char state = 0;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent == ::getpid()) helper = std::stoi(name);
        }
        return helper > 0;
    };
    brisko::test::eventually(helper_found, std::chrono::seconds(10), std::chrono::milliseconds(5));
    ASSERT_GT(helper, 0) << "the xls reader didn't start";
    // Its libraries are loaded (the loader holds each open for a moment) once it waits for the
    // workbook's bytes.
    const fs::path wchan = fs::path("/proc") / std::to_string(helper) / "wchan";
    brisko::test::eventually(
        [&] {
            return brisko::test::proc_file(wchan).value_or("").find("pipe_read") !=
                   std::string::npos;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(5));
    ASSERT_NE(brisko::test::proc_file(wchan).value_or("").find("pipe_read"), std::string::npos)
        << "the xls reader never waited for its workbook";
    // Standard input is the workbook (FreeXL may have opened it once more), standard output
    // the answer pipe, standard error the app's; nothing else.
    const auto target = [](const fs::path& fd) { return fs::read_symlink(fd).native(); };
    const auto own = [&](int fd) { return target(fs::path("/proc/self/fd") / std::to_string(fd)); };
    const fs::path fds = fs::path("/proc") / std::to_string(helper) / "fd";
    std::map<int, std::string> open;
    for (const auto& entry : fs::directory_iterator(fds)) {
        open[std::stoi(entry.path().filename().native())] = target(entry.path());
    }
    EXPECT_EQ(open.at(0), own(workbook[0]));
    EXPECT_EQ(open.at(2), own(2));
    EXPECT_TRUE(open.at(1).starts_with("pipe:")) << open.at(1);
    for (const auto& [fd, what] : open) {
        if (fd > 2) {
            EXPECT_EQ(what, own(workbook[0])) << "descriptor " << fd;
        }
        for (int ours : {plain[0], plain[1], cloexec[0], cloexec[1]}) {
            EXPECT_NE(what, own(ours)) << "descriptor " << fd;
        }
    }

    // The helper then reports a workbook it can't read.
    ::close(std::exchange(end_workbook.fd, -1));
    const auto got = result.get();
    EXPECT_FALSE(got);
    for (int fd : {plain[0], plain[1], cloexec[0], cloexec[1], workbook[0]}) ::close(fd);
}

TEST_F(SpreadsheetTest, RefusedAndBrokenWorkbooks) {
    // Eight MiB of spaces packs to a few KB: a ratio no real sheet has.
    std::string bomb_sheet =
        R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
        std::string(8u << 20, ' ') + "</sheetData></worksheet>";
    const std::string bomb =
        zip_bytes({{"xl/workbook.xml",
                    R"(<workbook><sheets><sheet name="a" r:id="rId1"/></sheets></workbook>)"},
                   {"xl/worksheets/sheet1.xml", bomb_sheet}});
    write_file(granted_ / "bomb.xlsx", bomb);
    write_file(granted_ / "notzip.xlsx", "just text");
    write_file(granted_ / "cut.xlsb", xlsb_bytes(sample_sheets()).substr(0, 200));
    write_file(granted_ / "cut.xls", xls_bytes(sample_sheets()).substr(0, 1000));
    write_file(granted_ / "empty.ods", "");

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
        ASSERT_FALSE(got) << file << " read as: " << got->text;
        EXPECT_TRUE(got.error().starts_with(want)) << file << ": " << got.error();
    }
}

// Relationships that name a shared-strings part the zip lacks: the workbook still opens, and
// a cell pointing into the missing strings reads as empty.
TEST_F(SpreadsheetTest, AMissingSharedStringsPartReadsAsNoSharedStrings) {
    const std::string xlsx = zip_bytes(
        {{"xl/workbook.xml",
          R"(<workbook xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)"},
         {"xl/_rels/workbook.xml.rels",
          R"(<Relationships><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>)"},
         {"xl/worksheets/sheet1.xml",
          R"(<worksheet><sheetData><row><c t="inlineStr"><is><t>kept</t></is></c><c t="s"><v>0</v></c><c><v>2</v></c></row></sheetData></worksheet>)"}});
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"nostrings.xlsx", xlsx},
        {"nostrings.xlsb", xlsb_bytes({{"S", {num(0, 0, 1), num(0, 2, 2)}}}, false)},
    };
    const std::map<std::string, std::string> want = {
        {"nostrings.xlsx", "## Sheet: S\nkept,,2\n\n"},
        {"nostrings.xlsb", "## Sheet: S\n1,,2\n\n"},
    };
    for (const auto& [file, bytes] : cases) {
        write_file(granted_ / file, bytes);
        const auto got =
            call("laptop.files.read", {{"path", (granted_ / file).native()}}, {granted_});
        ASSERT_TRUE(got) << file << ": " << got.error();
        EXPECT_EQ(got->text, want.at(file)) << file;
    }
}

// Floods of tiny elements (1 MiB here, under a limit of 50,000 elements; sheets-bench reads the
// 99 MiB ones under the real limit): each read ends at the element limit with the reader's
// too-big text, where a DOM parser took 1.7 GB (the memory figures are sheets-bench's). A sheet
// that can't be read is left out, so the flooded sheet of the first workbook is skipped and its
// second sheet still shows.
TEST_F(SpreadsheetTest, FloodsOfTinyElementsEndAtTheElementLimit) {
    spreadsheet::Limits small;
    small.max_elements = 50'000;
    constexpr std::size_t flood = 1u << 20;
    const std::string too_big = "the workbook is too big to read: ";
    struct Case {
        const char* file;
        Format format;
        std::string bytes;
        std::string text;         // laptop.files.read's text, or
        std::string open_error;   // its error
        std::string sheet_error;  // read_sheet(0)'s error when the workbook opens
    };
    const std::vector<Case> cases = {
        {"flood-sheet.xlsx", Format::Xlsx, flood_sheet_xlsx(flood), "## Sheet: After\nafter\n\n",
         "", too_big + "xl/worksheets/sheet1.xml has more than 50000 elements"},
        {"flood-strings.xlsx", Format::Xlsx, flood_strings_xlsx(flood), "",
         too_big + "xl/sharedStrings.xml has more than 50000 elements", ""},
        {"flood.ods", Format::Ods, flood_ods(flood), "",
         too_big + "content.xml has more than 50000 elements", ""},
    };
    for (const auto& c : cases) {
        ASSERT_LE(c.bytes.size(), 26'214'400u) << c.file;
        write_file(granted_ / c.file, c.bytes);
        const int fd = ::open((granted_ / c.file).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.file;
        const auto got = files::spreadsheet_text(fd, c.format, small);
        ::close(fd);
        if (c.open_error.empty()) {
            ASSERT_TRUE(got) << c.file << ": " << got.error();
            EXPECT_EQ(*got, c.text) << c.file;
            auto workbook = spreadsheet::open_workbook(c.format, c.bytes, small);
            ASSERT_TRUE(workbook) << c.file << ": " << workbook.error();
            const auto sheet = (*workbook)->read_sheet(0);
            ASSERT_FALSE(sheet) << c.file;
            EXPECT_EQ(sheet.error(), c.sheet_error) << c.file;
        } else {
            ASSERT_FALSE(got) << c.file << " read as: " << *got;
            EXPECT_EQ(got.error(), "couldn't open the spreadsheet: " + c.open_error) << c.file;
        }
    }

    // Past the limit the shared strings are kept compactly and read as they should: the first
    // and the last of sixty thousand.
    spreadsheet::Limits roomy;
    roomy.max_elements = 1'000'000;
    auto workbook = spreadsheet::open_workbook(Format::Xlsx, cases[1].bytes, roomy);
    ASSERT_TRUE(workbook) << workbook.error();
    const auto sheet = (*workbook)->read_sheet(0);
    ASSERT_TRUE(sheet) << sheet.error();
    ASSERT_EQ(sheet->cells.size(), 2u);
    EXPECT_EQ(sheet->cells[0].cell.str().size(), 1u);
    EXPECT_EQ(sheet->cells[1].cell.str(), "last");
}

// What the streaming reader refuses outright, and the texts it keeps as the DOM reader did.
TEST(SpreadsheetXml, RefusalsAndTexts) {
    const auto workbook_with = [](const std::string& sheet_xml) {
        return zip_bytes(
            {{"xl/workbook.xml",
              R"(<workbook xmlns:r="r"><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)"},
             {"xl/_rels/workbook.xml.rels",
              R"(<Relationships><Relationship Id="rId1" Type="t/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
             {"xl/worksheets/sheet1.xml", sheet_xml}});
    };
    std::string deep = "<worksheet><sheetData>";
    for (int i = 0; i < 300; ++i) deep += "<a>";
    for (int i = 0; i < 300; ++i) deep += "</a>";
    deep += "</sheetData></worksheet>";
    // Letters that don't pack past the unpacking ratio.
    std::string long_tag = "<worksheet a=\"";
    std::uint32_t seed = 1;
    while (long_tag.size() < (17u << 20)) {
        seed = seed * 1664525u + 1013904223u;
        long_tag += static_cast<char>('a' + (seed >> 24) % 26);
    }
    long_tag += "\"/>";
    struct Case {
        const char* what;
        std::string sheet_xml;
        std::string want;  // the cells' texts joined by "|", or the error
    };
    const std::vector<Case> cases = {
        {"entities", R"(<!DOCTYPE w [<!ENTITY a "aaaaaaaaaa">]><worksheet/>)",
         "xl/worksheets/sheet1.xml declares entities of its own; refusing it"},
        {"nesting", deep,
         "the workbook is too big to read: xl/worksheets/sheet1.xml nests elements more than 256 "
         "deep"},
        {"long tag", long_tag,
         "the workbook is too big to read: xl/worksheets/sheet1.xml has a tag longer than "
         "16777216 bytes"},
        {"broken", "<worksheet><sheetData>",
         "xl/worksheets/sheet1.xml is not valid XML (no element found at line 1)"},
        {"not a worksheet", "<sheet/>", "xl/worksheets/sheet1.xml is not a worksheet"},
        // A blank text stays when it is all its element holds; escapes and rich-text runs read
        // as the DOM reader read them.
        {"texts",
         R"(<worksheet><sheetData><row><c t="inlineStr"><is><t> </t></is></c><c t="inlineStr"><is><r><t>a_x000D_</t></r> <r><t>b</t></r><rPh><t>x</t></rPh></is></c><c t="str"><v>&lt;&amp;&gt;</v></c><c><v>2.5</v></c></row></sheetData></worksheet>)",
         " |a\rb|<&>|2.5"},
    };
    for (const auto& c : cases) {
        auto workbook = spreadsheet::open_workbook(Format::Xlsx, workbook_with(c.sheet_xml));
        ASSERT_TRUE(workbook) << c.what << ": " << workbook.error();
        const auto sheet = (*workbook)->read_sheet(0);
        std::string got;
        if (!sheet) {
            got = sheet.error();
        } else {
            for (const auto& placed : sheet->cells) {
                got += (got.empty() ? "" : "|") + std::string(spreadsheet::cell_text(placed.cell));
            }
        }
        EXPECT_EQ(got, c.want) << c.what;
    }
}

// Writes down every event of a part: start tags with their attributes, texts, end tags.
class EventLog final : public spreadsheet::xml::Handler {
  public:
    std::string log;
    void start(spreadsheet::xml::Stream& stream, std::string_view name,
               const spreadsheet::xml::Attributes& a) override {
        log += "<" + std::string(name);
        for (const char* attr : {"a", "b", "x:c", "d"}) {
            if (const auto v = a.exact(attr))
                log += " " + std::string(attr) + "=[" + std::string(*v) + "]";
        }
        log += ">";
        stream.collect_text(1u << 20);
    }
    void end(spreadsheet::xml::Stream&, std::string_view name) override {
        log += "</" + std::string(name) + ">";
    }
    void text(spreadsheet::xml::Stream&, std::string_view run) override {
        log += "[" + std::string(run) + "]";
    }
};

// The events of one part, or its error.
std::string events_of(const std::string& xml) {
    auto zip = spreadsheet::ZipReader::open(zip_bytes({{"p.xml", xml}}), {});
    if (!zip) return "zip: " + zip.error();
    EventLog events;
    auto stream = spreadsheet::xml::Stream::open(**zip, "p.xml", events, 8'000'000);
    if (!stream) return stream.error();
    const auto done = (*stream)->run();
    return done ? events.log : done.error();
}

// The same document as expat reads it: a DOCTYPE (declaring nothing) sends a part to expat.
std::string with_doctype(const std::string& xml) {
    const std::size_t decl = xml.starts_with("<?xml")          ? xml.find("?>") + 2
                             : xml.starts_with("\xEF\xBB\xBF") ? 3
                                                               : 0;
    return xml.substr(0, decl) + "<!DOCTYPE r>" + xml.substr(decl);
}

// Our tokenizer reads what expat reads: the same events for a good part, expat's own error text
// for a bad one.
TEST(SpreadsheetXml, TheTokenizerReadsAsExpatDoes) {
    const std::vector<std::string> documents = {
        R"(<r a="1" b='two' x:c="&lt;&amp;&gt;&quot;&apos;&#65;&#x42;&#x1F600;" d="t	ab
lf&#10;cr)"
        "\r\n"
        R"(crlf"><v>x</v><v/><v a = "s" /></r>)",
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<r><v> </v><v>"
        "a&amp;b\r\nc\rd</v><v><![CDATA[<x>]]\r\n&amp;]]></v><!-- a - comment --><?pi x?>"
        "<v>]x]]x] ]</v><v>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80</v>\n<v> <w/> t </v></r>\n<!-- "
        "after -->  ",
        "\xEF\xBB\xBF<r><v>bom</v></r>",
        "<?xml version='1.0' encoding='us-ascii'?><r/>",
        // Broken ones.
        "",
        "<r>",
        "<r><v></r>",
        "<r></r><r/>",
        "<r/>junk",
        "<r>a]]>b</r>",
        "<r>&nope;</r>",
        "<r>&amp</r>",
        "<r a=\"<\"/>",
        "<r a=\"1\" a=\"2\"/>",
        "<r a=1/>",
        "<r a=\"1\"b=\"2\"/>",
        "<r>\xC3(</r>",
        "<r>\xED\xA0\x80</r>",
        "<r>\x01</r>",
        "<r><!-- a -- b --></r>",
        "<r><v",
        "<1r/>",
        "<r>&#0;</r>",
        "<r a=\"&#xD800;\"/>",
        "text",
        "<r></r ",
        "<r><?<x?></r>",
        "<r><?xml x?></r>",
        "<r><?1?></r>",
    };
    for (const auto& xml : documents) {
        const std::string want = events_of(with_doctype(xml));
        EXPECT_EQ(events_of(xml), want) << xml;
    }
    EXPECT_NE(events_of("<r><v>x</v></r>").find("[x]"), std::string::npos);
    EXPECT_NE(events_of("<r></r><r/>").find("junk after document element"), std::string::npos);

    // Parts are unpacked a window at a time: every construct, cut at every offset.
    const std::string unit =
        "<c a=\"x&amp;y\r\nz\" b='\xF0\x9F\x98\x80'><v>1&#233;2\r\n\xE2\x82\xAC]]</v>"
        "<![CDATA[q\r\n]]><!-- - --><?p ?></c>\r\n";
    std::string big = "<r>";
    // Past the first read of 256 KiB.
    while (big.size() < (260u << 10)) big += unit;
    big += "</r>";
    for (std::size_t pad = 0; pad < unit.size(); ++pad) {
        const std::string xml = "<r>" + std::string(pad, ' ') + big.substr(3);
        const std::string own = events_of(xml);
        ASSERT_EQ(own, events_of(with_doctype(xml))) << "padding " << pad;
        ASSERT_NE(own.find("[1\xC3\xA9"
                           "2\n\xE2\x82\xAC]]]"),
                  std::string::npos);
    }
}

// Two reads hold their slots; a third waits for one of them, then reads.
TEST(SpreadsheetSlots, AThirdReadWaitsForASlot) {
    const std::string bytes = xlsx_bytes(sample_sheets());
    auto first = spreadsheet::open_workbook(Format::Xlsx, bytes);
    auto second = spreadsheet::open_workbook(Format::Xlsx, bytes);
    ASSERT_TRUE(first && second);
    auto third = std::async(std::launch::async, [&] {
        auto workbook = spreadsheet::open_workbook(Format::Xlsx, bytes);
        return workbook ? (*workbook)->sheet_names() : std::vector<std::string>{};
    });
    // Hang guard only: the third reaches its wait within milliseconds.
    brisko::test::eventually([] { return spreadsheet::reads_waiting() != 0; },
                             std::chrono::seconds(10), std::chrono::milliseconds(5));
    ASSERT_EQ(spreadsheet::reads_waiting(), 1u);
    EXPECT_EQ(third.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    first->reset();
    EXPECT_EQ(third.get(), (std::vector<std::string>{"Report", "Second"}));
    EXPECT_EQ(spreadsheet::reads_waiting(), 0u);
}

TEST_F(SpreadsheetTest, MembersAboveTheLimitsAreRefused) {
    spreadsheet::Limits small;
    small.max_member_bytes = 64 * 1024;
    const auto big = spreadsheet::open_workbook(
        Format::Xlsx, zip_bytes({{"xl/workbook.xml", std::string(100'000, ' ')}}), small);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "xl/workbook.xml unpacks to more than 65536 bytes; refusing it");

    small = {};
    small.max_total_bytes = 150'000;
    const auto total = spreadsheet::open_workbook(
        Format::Ods,
        zip_bytes({{"a", std::string(100'000, 'a')}, {"b", std::string(100'000, 'b')}}), small);
    ASSERT_FALSE(total);
    EXPECT_EQ(total.error(), "the workbook unpacks to more than 150000 bytes; refusing it");

    small = {};
    small.xls_answer_bytes = 100;
    const auto answer = spreadsheet::open_workbook(Format::Xls, xls_bytes(sample_sheets()), small);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "the workbook is too big to read");
}

TEST_F(SpreadsheetTest, OversizedFileIsRefusedBeforeOpening) {
    const fs::path p = granted_ / "huge.xlsx";
    write_file(p, "");
    fs::resize_file(p, 26'214'401);
    const auto got = call("laptop.files.read", {{"path", p.native()}}, {granted_});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "“" + p.native() + "” is too big to read (25.0 MB)");
}

TEST(CellTexts, TypesAndQuoting) {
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
        EXPECT_EQ(spreadsheet::cell_texts(std::vector<Cell>{cell}).at(0), want) << want;
    }
}

// The fuzz target's seed corpus runs here too, plus every truncation and a bit flip of each seed.
TEST(SpreadsheetCorpus, ReplaysWithoutCrashing) {
    const auto seeds =
        brisko::test::replay_corpus(BRISKO_SPREADSHEET_CORPUS, [](const std::string& bytes) {
            EXPECT_EQ(
                fuzz_spreadsheet(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                0);
            for (std::size_t cut = 0; cut < bytes.size();
                 cut += std::max<std::size_t>(1, bytes.size() / 64)) {
                fuzz_spreadsheet(reinterpret_cast<const std::uint8_t*>(bytes.data()), cut);
                std::string flipped = bytes;
                flipped[cut] = static_cast<char>(flipped[cut] ^ 0x5A);
                fuzz_spreadsheet(reinterpret_cast<const std::uint8_t*>(flipped.data()),
                                 flipped.size());
            }
        });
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
        const auto got = spreadsheet::open_workbook(Format::Xls, bytes.substr(1), limits);
        EXPECT_FALSE(got) << entry.path();
    }
}

}  // namespace
}  // namespace brisko::tools::testing
