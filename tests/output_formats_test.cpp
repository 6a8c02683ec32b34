// The tool's output formats, through its own code: the text cells written
// without printf against printf itself, the JSON writer against nlohmann's
// parser, the sample sink's columns, shapes and headers in every format, and
// the WAV it writes read back by the tool's WAV reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "acquisition/sink.h"
#include "files/captures.h"
#include "files/riff.h"
#include "formats/json_writer.h"
#include "formats/output_format.h"
#include "formats/text_cells.h"

namespace {

using namespace velk::tool;
using nlohmann::json;

std::string Printf(const char *format, double value) {
  char text[512];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// PutG10's text, which must stay within its kMaxNumberText bytes.
std::string G10(double value) {
  char text[kMaxNumberText + 8];
  std::memset(text, '#', sizeof text);
  char *end = PutG10(text, value);
  EXPECT_EQ(std::string(text + kMaxNumberText, 8), "########") << Printf("%a", value);
  return std::string(text, end);
}

// Values where "%.10g" changes its mind: the switch between fixed and
// exponent notation, rounding at the tenth digit, the ends of the doubles.
std::vector<double> G10Cases() {
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -1.0,
                                0.5,
                                0.0002,
                                0.1 + 0.2,
                                1.0 / 3,
                                -2.0 / 3,
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::lowest(),
                                std::numeric_limits<double>::epsilon(),
                                1e-4,
                                9.9999999995e-5,
                                0.99999999995,
                                0.999999999949,
                                9.9999999995,
                                9999999999.0,
                                9999999999.5,
                                99999999995.0,
                                1e10,
                                1.0000000005,
                                1.00000000049999,
                                123456789012.0,
                                2.5e-308,
                                HUGE_VAL,
                                -HUGE_VAL};
  for (int exponent = -320; exponent <= 308; ++exponent) {
    const double power = std::pow(10.0, exponent);
    for (double mantissa : {1.0, 1.5, 9.9999999995, 9.99999999949, 5.0000000005})
      values.push_back(mantissa * power), values.push_back(-mantissa * power);
    values.push_back(std::nextafter(power, 0.0));
    values.push_back(std::nextafter(power, HUGE_VAL));
  }
  // The times of a run: block start plus scans of a period.
  for (double period : {4e-6, 0.0002, 1 / 3e3, 0.0026214})
    for (uint64_t scan = 0; scan < 200000; scan += 7)
      values.push_back(0.2500161 + static_cast<double>(scan) * period);
  std::mt19937_64 bits(12345);
  for (int i = 0; i < 200000; ++i) {
    const uint64_t pattern = bits();
    double value;
    std::memcpy(&value, &pattern, sizeof value);
    if (!std::isnan(value)) values.push_back(value);
  }
  // Where the fixed notation ends, and its ten digits round up to a new
  // power of ten.
  for (int exponent = -6; exponent <= 11; ++exponent)
    for (double mantissa : {1.0, 9.9999999995, 9.99999999949999, 9.999999999500001}) {
      double at = mantissa * std::pow(10.0, exponent), below = at;
      for (int step = 0; step < 4; ++step) {
        values.push_back(at), values.push_back(below), values.push_back(-at);
        at = std::nextafter(at, HUGE_VAL), below = std::nextafter(below, 0.0);
      }
    }
  // Halfway between two numbers of ten digits, and around it: ties a double
  // holds exactly (printf rounds them to the even digit), the doubles
  // nearest to ties, and either side of the fraction within which PutG10
  // leaves the digits to to_chars.
  for (double tie : {1234567890.5, 1234567891.5, 9999999998.5, 123456789.25, 123456789.75,
                     0.5000000000000001, 2.0000000005, 2.0000000015, 1.0000000025})
    values.push_back(tie), values.push_back(-tie);
  std::uniform_int_distribution<uint64_t> ten_digits(1'000'000'000u, 9'999'999'999u);
  std::uniform_int_distribution<int> fixed_exponent(-5, 10);
  for (int i = 0; i < 100000; ++i) {
    const double scale = std::pow(10.0, fixed_exponent(bits) - 9);
    const auto digits = static_cast<double>(ten_digits(bits));
    for (double offset : {0.5, 0.5 - 1e-5, 0.5 + 1e-5, 0.5 - 2e-6, 0.5 + 2e-6}) {
      const double value = (digits + offset) * scale;
      values.push_back(value);
      values.push_back(std::nextafter(value, 0.0));
      values.push_back(std::nextafter(value, HUGE_VAL));
    }
  }
  // Any value of the fixed notation's range and beyond, evenly in the
  // logarithm; and times of many periods from any start.
  std::uniform_real_distribution<double> logarithm(-6, 11), unit(0, 1);
  for (int i = 0; i < 1000000; ++i)
    values.push_back(std::pow(10.0, logarithm(bits)));
  for (int i = 0; i < 40; ++i) {
    const double period = std::pow(10.0, -7 + 8 * unit(bits));
    const double start = i % 2 ? 0 : 1e5 * unit(bits);
    for (uint64_t scan = 0; scan < 25000; ++scan)
      values.push_back(start + static_cast<double>(scan) * period);
  }
  return values;
}

TEST(TextCells, TimeCellMatchesPrintfG10) {
  size_t differences = 0;
  for (double value : G10Cases()) {
    const std::string expected = Printf("%.10g", value);
    if (G10(value) != expected && differences++ < 10)
      ADD_FAILURE() << "%.10g of " << Printf("%a", value) << ": printf " << expected
                    << ", to_chars " << G10(value);
  }
  EXPECT_EQ(differences, 0u);
  EXPECT_EQ(G10(std::nan("")), Printf("%.10g", std::nan("")));
}

TEST(TextCells, UnsignedCellMatchesPrintf) {
  // Either side of every power of ten (where a digit is added, and where the
  // digits go eight at a time), the ends, and values of every length.
  std::vector<uint64_t> values = {0, UINT64_MAX, UINT64_MAX - 1};
  for (uint64_t power = 1; power <= UINT64_MAX / 10; power *= 10)
    for (const uint64_t value : {power, 10 * power - 1, 10 * power, 10 * power + 1, 5 * power})
      values.push_back(value);
  std::mt19937_64 bits(54321);
  for (int i = 0; i < 100000; ++i)
    values.push_back(bits() >> (i % 64));
  for (const uint64_t value : values) {
    char text[kMaxNumberText + 8];
    std::memset(text, '#', sizeof text);
    char *end = PutUnsigned(text, value);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%" PRIu64, value);
    ASSERT_EQ(std::string(text, end), expected);
    ASSERT_EQ(std::string(text + kMaxNumberText, 8), "########") << value;
  }
}

TEST(TextCells, CodeAndVoltsCellsMatchPrintf) {
  // The volts of each gain code's range, a volts_per_code with long cells,
  // and codes outside the converter's range.
  for (double volts_per_code : {10.0 / 2048, 5.0 / 2048, 2.5 / 2048, 1.25 / 2048, 1e-9, 3e30}) {
    const CodeCells cells(volts_per_code);
    for (int code = INT16_MIN; code <= INT16_MAX; ++code) {
      const auto value = static_cast<int16_t>(code);
      ASSERT_EQ(cells.Code(value), std::to_string(code));
      ASSERT_EQ(cells.Volts(value), Printf("%.6f", code * volts_per_code))
          << "code " << code << " at " << volts_per_code << " V per code";
    }
  }
}

// --- JSON -----------------------------------------------------------------

TEST(JsonWriter, StringsRoundTripThroughAParser) {
  const std::vector<std::string> texts = {"",
                                          "plain",
                                          "a \"quoted\" word",
                                          "back\\slash",
                                          "line\nbreak\ttab\r",
                                          std::string("nul\0byte", 8),
                                          "\x01\x1f\x7f",
                                          "caf\xc3\xa9 \xe2\x82\xac",
                                          "/slash/"};
  for (const std::string &text : texts) {
    TextOut out;
    AppendJsonString(out, text);
    EXPECT_EQ(json::parse(out.view()).get<std::string>(), text) << out.view();
  }
  TextOut out;
  AppendJsonString(out, std::string("\"\\\n\x01", 4));
  EXPECT_EQ(out.view(), R"("\"\\\u000a\u0001")");
}

TEST(JsonWriter, NumbersAndLiterals) {
  TextOut out;
  JsonWriter writer(out);
  writer.BeginArray();
  writer.Integer(INT64_MIN);
  writer.Integer(INT64_MAX);
  writer.Unsigned(UINT64_MAX);
  writer.Real(0.0002);
  writer.Real(-1.5e-300);
  writer.Real(2.0 / 3, "%.6f");
  writer.Real(HUGE_VAL);
  writer.Real(std::nan(""));
  writer.Number("12.500000");
  writer.Bool(true);
  writer.Bool(false);
  writer.Null();
  writer.Value(Cell::Empty());
  writer.Value(Cell::Text("t"));
  writer.End();
  EXPECT_TRUE(writer.closed());
  const json parsed = json::parse(out.view());
  EXPECT_EQ(parsed[0].get<int64_t>(), INT64_MIN);
  EXPECT_EQ(parsed[1].get<int64_t>(), INT64_MAX);
  EXPECT_EQ(parsed[2].get<uint64_t>(), UINT64_MAX);
  EXPECT_EQ(parsed[3].get<double>(), 0.0002);
  EXPECT_EQ(parsed[4].get<double>(), -1.5e-300);
  EXPECT_EQ(parsed[5].get<double>(), 0.666667);
  EXPECT_TRUE(parsed[6].is_null());  // JSON has no infinity
  EXPECT_TRUE(parsed[7].is_null());
  EXPECT_EQ(parsed[8].get<double>(), 12.5);
  EXPECT_EQ(parsed[9], true);
  EXPECT_EQ(parsed[10], false);
  EXPECT_TRUE(parsed[11].is_null() && parsed[12].is_null());
  EXPECT_EQ(parsed[13], "t");
}

TEST(JsonWriter, NestingAndLayout) {
  TextOut out;
  JsonWriter writer(out);
  writer.BeginObject(JsonWriter::Layout::kLines);
  writer.Key("name");
  writer.String("x");
  writer.Key("list");
  writer.BeginArray();
  writer.String("a");
  writer.String("b");
  writer.End();
  writer.Key("empty");
  writer.BeginArray(JsonWriter::Layout::kLines);
  writer.End();
  writer.Key("rows");
  writer.BeginArray(JsonWriter::Layout::kLines);
  for (int row = 0; row < 2; ++row) {
    writer.BeginObject();
    writer.Key("i");
    writer.Integer(row);
    writer.Key("inner");
    writer.BeginObject();
    writer.Key("deep");
    writer.BeginArray();
    writer.End();
    writer.End();
    writer.End();
  }
  writer.End();
  writer.End();
  EXPECT_TRUE(writer.closed());
  EXPECT_EQ(out.view(),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"list\": [\"a\", \"b\"],\n"
            "  \"empty\": [],\n"
            "  \"rows\": [\n"
            "    {\"i\": 0, \"inner\": {\"deep\": []}},\n"
            "    {\"i\": 1, \"inner\": {\"deep\": []}}\n"
            "  ]\n"
            "}");
  EXPECT_EQ(json::parse(out.view())["rows"][1]["i"], 1);
}

TEST(JsonWriter, AnObjectOfSettings) {
  const std::string text = JsonObject({{"command", Cell::Text("a \"b\"")},
                                       {"gain", Cell::Integer(2)},
                                       {"rate_hz", Cell::Real(1 / 3.0)},
                                       {"scans", Cell::Empty()}});
  EXPECT_EQ(text, R"({"command": "a \"b\"", "gain": 2, "rate_hz": 0.3333333333, "scans": null})");
}

// --- the sample sink ------------------------------------------------------

// A file the sink writes, read back whole.
class Output {
 public:
  Output() : file_(std::tmpfile()) {}
  ~Output() { std::fclose(file_); }
  std::FILE *get() { return file_; }
  std::string Bytes() {
    std::string bytes;
    char buffer[65536];
    for (off_t at = 0;;) {
      const ssize_t got = pread(fileno(file_), buffer, sizeof buffer, at);
      if (got <= 0) return bytes;
      bytes.append(buffer, static_cast<size_t>(got));
      at += got;
    }
  }

 private:
  std::FILE *file_;
};

SampleLayout Layout(std::vector<uint16_t> channels, std::optional<double> period_s,
                    uint32_t ticks_per_scan = 0) {
  return {{{"command", Cell::Text("test")}, {"block_scans", Cell::Integer(3)}},
          std::move(channels),
          period_s,
          5.0 / 2048,
          ticks_per_scan};
}

// The pacer tick a streamed block number starts at: each block a gap of 7
// ticks after the one before.
uint64_t FirstTick(const SampleLayout &layout, size_t block, size_t number) {
  return number * (block / layout.width() * layout.ticks_per_scan + 7);
}

// codes, written by a sink of format as blocks of block samples.
std::string Written(const OutputFormat &format, const SampleLayout &layout,
                    const std::vector<int16_t> &codes, size_t block,
                    std::optional<uint64_t> planned, uint64_t *kept = nullptr) {
  Output output;
  SampleSink sink(format, layout, planned, output.get());
  sink.Begin();
  for (size_t at = 0, number = 0; at < codes.size(); at += block, ++number) {
    sink.Block(codes.data() + at, std::min(block, codes.size() - at), number,
               static_cast<double>(number) * 0.25, FirstTick(layout, block, number));
    EXPECT_TRUE(sink.Flush());
  }
  EXPECT_TRUE(sink.Finish(true));
  if (kept != nullptr) *kept = sink.kept();
  return output.Bytes();
}

std::vector<int16_t> Ramp(size_t count) {
  std::vector<int16_t> codes;
  for (size_t i = 0; i < count; ++i)
    codes.push_back(static_cast<int16_t>(static_cast<int>(i * 37 % 4096) - 2048));
  return codes;
}

// The row printf writes for sample k of a block of the layout's run.
std::string PrintfRow(const SampleLayout &layout, uint64_t index, uint64_t k, uint64_t block,
                      double start_s, uint64_t first_tick, int16_t code) {
  const size_t width = layout.width();
  const std::string time =
      layout.period_s ? Printf("%.10g", start_s + static_cast<double>(k / width) * *layout.period_s)
                      : "";
  const std::string tick = layout.ticks_per_scan != 0
                               ? std::to_string(first_tick + k / width * layout.ticks_per_scan)
                               : "";
  char text[256];
  std::snprintf(text, sizeof text, "%" PRIu64 ",%s,%u,%d,%.6f,%" PRIu64 ",%s\n", index,
                time.c_str(), layout.channels[index % width], code, code * layout.volts_per_code,
                block, tick.c_str());
  return text;
}

// The layout of CSV's row per sample (--long).
SampleLayout LongRows(SampleLayout layout) {
  layout.long_rows = true;
  return layout;
}

// Where written and expected first differ, for a failure's message.
std::string FirstDifference(const std::string &written, const std::string &expected) {
  const auto at = std::mismatch(written.begin(), written.end(), expected.begin(), expected.end());
  if (at.first == written.end() && at.second == expected.end()) return "";
  return "from byte " + std::to_string(at.first - written.begin()) + ": " +
         std::string(at.first, std::min(at.first + 80, written.end())) + " for " +
         std::string(at.second, std::min(at.second + 80, expected.end()));
}

TEST(SampleSink, CsvRowsAreThoseOfPrintf) {
  // Blocks longer than the sink's spans, and a block that ends mid-scan.
  for (const SampleLayout &layout :
       {LongRows(Layout({0}, 4e-6)), LongRows(Layout({3, 8, 15}, 0.0026214)),
        LongRows(Layout({8, 9}, std::nullopt)), LongRows(Layout({0}, 4e-6, 1)),
        LongRows(Layout({3, 8, 15}, 0.0026214, 5))}) {
    const size_t block = 10001 * layout.width();
    const std::vector<int16_t> codes = Ramp(3 * block - 1);
    std::string expected = "index,time_s,channel,code,volts,block,tick\n";
    for (uint64_t i = 0; i < codes.size(); ++i)
      expected += PrintfRow(layout, i, i % block, i / block, static_cast<double>(i / block) * 0.25,
                            FirstTick(layout, block, i / block), codes[i]);
    const std::string written = Written(*FindFormat("csv"), layout, codes, block, codes.size());
    const auto at = std::mismatch(written.begin(), written.end(), expected.begin(), expected.end());
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(at.first == written.end())
        << "from byte " << (at.first - written.begin()) << ": "
        << std::string(at.first, std::min(at.first + 80, written.end())) << " for "
        << std::string(at.second, std::min(at.second + 80, expected.end()));
  }
}

TEST(SampleSink, CsvScanRowsAreThoseOfPrintf) {
  // A row per scan: "%.10g" of its time (empty unpaced), then "%.6f" of each
  // entry's volts, or "%d" of its code. Blocks span many of the sink's spans
  // of 4096 samples, which end inside a scan of 3 or 5, and end inside a scan
  // themselves: that scan is left out, and the next block starts a new one.
  // Codes outside the converter's range, and volts too long for the
  // encoder's slots (a huge volts_per_code), are written as they come.
  struct Case {
    SampleLayout layout;
    bool codes;
    const char *header;
  };
  SampleLayout huge = Layout({1, 2}, 0.001);
  huge.volts_per_code = 1e9;
  const Case cases[] = {
      {Layout({0}, 4e-6), false, "time_s,ch0_V\n"},
      {Layout({3, 8, 15}, 0.0026214, 5), false, "time_s,ch3_V,ch8_V,ch15_V\n"},
      {Layout({3, 8, 15, 8, 0}, 1 / 3e3), true,
       "time_s,ch3_code,ch8_code,ch15_code,ch8_code,ch0_code\n"},
      {Layout({8, 9, 10}, std::nullopt), false, "time_s,ch8_V,ch9_V,ch10_V\n"},
      {Layout({12}, std::nullopt), true, "time_s,ch12_code\n"},
      {huge, false, "time_s,ch1_V,ch2_V\n"},
  };
  for (Case c : cases) {
    SampleLayout &layout = c.layout;
    layout.codes = c.codes;
    const size_t width = layout.width();
    SCOPED_TRACE(c.header);
    const size_t block = 10001 * width + width / 2;
    std::vector<int16_t> codes = Ramp(3 * block - 1);
    codes[1] = INT16_MIN, codes[7] = 3000, codes[block + 2] = INT16_MAX;
    std::string expected = c.header;
    uint64_t whole = 0;
    for (size_t start = 0, number = 0; start < codes.size(); start += block, ++number) {
      const size_t scans = std::min(block, codes.size() - start) / width;
      whole += scans * width;
      for (size_t scan = 0; scan < scans; ++scan) {
        if (layout.period_s)
          expected += Printf("%.10g", static_cast<double>(number) * 0.25 +
                                          static_cast<double>(scan) * *layout.period_s);
        for (size_t i = 0; i < width; ++i) {
          const int16_t code = codes[start + scan * width + i];
          char cell[64];
          if (c.codes)
            std::snprintf(cell, sizeof cell, ",%d", code);
          else
            std::snprintf(cell, sizeof cell, ",%.6f", code * layout.volts_per_code);
          expected += cell;
        }
        expected += '\n';
      }
    }
    uint64_t kept = 0;
    const std::string written =
        Written(*FindFormat("csv"), layout, codes, block, codes.size(), &kept);
    EXPECT_EQ(kept, whole);
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_EQ(FirstDifference(written, expected), "");
  }
}

TEST(SampleSink, CsvScanRowsWholeFromSpansOfAnyLength) {
  // The encoder alone, handed one block of 3 scans of 4 in spans of 1, 2, 3,
  // 5 and 1 samples: the rows of the scans as one span gives them, none
  // before its scan is whole.
  const SampleLayout layout = Layout({1, 2, 3, 4}, 0.5);
  const std::vector<int16_t> codes = Ramp(12);
  auto encoded = [&](const std::vector<size_t> &spans) {
    std::unique_ptr<SampleEncoder> encoder = FindFormat("csv")->encoder(layout);
    TextOut out;
    std::vector<size_t> rows_after;
    size_t at = 0;
    for (const size_t count : spans) {
      encoder->Write(out, SampleSpan{codes.data() + at, count, at, at, 0, 1.0, 0});
      at += count;
      rows_after.push_back(
          static_cast<size_t>(std::count(out.view().begin(), out.view().end(), '\n')));
    }
    return std::make_pair(std::string(out.view()), rows_after);
  };
  const auto [whole, whole_rows] = encoded({12});
  const auto [pieces, rows_after] = encoded({1, 2, 3, 5, 1});
  EXPECT_EQ(pieces, whole);
  EXPECT_EQ(rows_after, (std::vector<size_t>{0, 0, 1, 2, 3}));
  // The last scan at 1 s (the block's start) + 2 periods.
  std::string last = "2";
  for (size_t i = 8; i < 12; ++i)
    last += Printf(",%.6f", codes[i] * layout.volts_per_code);
  EXPECT_EQ(whole.substr(whole.rfind('\n', whole.size() - 2) + 1), last + "\n");
}

TEST(SampleSink, EveryFormatHoldsTheSameSamples) {
  const SampleLayout layout = Layout({0, 8, 5}, 0.0002);
  const std::vector<int16_t> codes = Ramp(3 * 700);
  const std::string csv =
      Written(*FindFormat("csv"), LongRows(layout), codes, 3 * 250, codes.size());
  const json document =
      json::parse(Written(*FindFormat("json"), layout, codes, 3 * 250, codes.size()));
  // JSON: the settings, the columns of CSV, a row per CSV line, and the count.
  EXPECT_EQ(document["command"], "test");
  EXPECT_EQ(document["columns"],
            json(std::vector<std::string>(std::begin(kSampleColumns), std::end(kSampleColumns))));
  EXPECT_EQ(document["samples"], codes.size());
  EXPECT_EQ(document["complete"], true);
  ASSERT_EQ(document["rows"].size(), codes.size());
  // Each row holds the values of the CSV line of the same sample.
  size_t line_start = csv.find('\n') + 1;
  for (size_t i = 0; i < codes.size(); ++i) {
    const json &row = document["rows"][i];
    ASSERT_EQ(row.size(), std::size(kSampleColumns));
    for (const char *column : kSampleColumns) {
      const size_t end = csv.find_first_of(",\n", line_start);
      const std::string cell = csv.substr(line_start, end - line_start);
      line_start = end + 1;
      if (cell.empty())
        EXPECT_TRUE(row[column].is_null()) << column << " of row " << i;
      else
        EXPECT_EQ(row[column].get<double>(), std::stod(cell)) << column << " of row " << i;
    }
  }
  // The binary formats: the codes after their header.
  TextOut codes_out;
  AppendCodes(codes_out, codes.data(), codes.size());
  const std::string raw(codes_out.view());
  EXPECT_EQ(Written(*FindFormat("raw"), layout, codes, 3 * 250, codes.size()), raw);
  // WAV: each code left-justified, the converter's full scale the file's.
  std::vector<int16_t> shifted;
  for (const int16_t code : codes)
    shifted.push_back(static_cast<int16_t>(code * 16));
  TextOut shifted_out;
  AppendCodes(shifted_out, shifted.data(), shifted.size());
  const std::string wav = Written(*FindFormat("wav"), layout, codes, 3 * 250, codes.size());
  ASSERT_GT(wav.size(), raw.size());
  EXPECT_EQ(wav.substr(wav.size() - raw.size()), std::string(shifted_out.view()));
  // NPY and NPZ: volts as float32, or the codes themselves on request.
  TextOut volts_out;
  AppendVolts(volts_out, codes.data(), codes.size(), layout.volts_per_code);
  const std::string volts(volts_out.view());
  const std::string npy = Written(*FindFormat("npy"), layout, codes, 3 * 250, codes.size());
  ASSERT_GT(npy.size(), volts.size());
  EXPECT_EQ(npy.substr(npy.size() - volts.size()), volts);
  SampleLayout as_codes = layout;
  as_codes.codes = true;
  const std::string npy_codes = Written(*FindFormat("npy"), as_codes, codes, 3 * 250, codes.size());
  EXPECT_EQ(npy_codes.substr(npy_codes.size() - raw.size()), raw);
  const std::pair<const SampleLayout *, std::string> archives[] = {{&layout, volts},
                                                                   {&as_codes, raw}};
  for (const auto &[values, data] : archives) {
    const std::string npz = Written(*FindFormat("npz"), *values, codes, 3 * 250, codes.size());
    EXPECT_NE(npz.find(data), std::string::npos);
    EXPECT_EQ(npz.substr(0, 4), std::string("PK\x03\x04"));
    EXPECT_EQ(npz.substr(npz.size() - 22, 4), std::string("PK\x05\x06"));
  }
}

// A block as the sink takes it.
struct SinkBlock {
  std::vector<int16_t> codes;
  uint64_t number;
  double start_s;
  uint64_t first_tick;
};

// The JSON document of blocks as the generic writer writes it, a call per
// member and value, with printf's numbers.
std::string GenericJson(const SampleLayout &layout, const std::vector<SinkBlock> &blocks) {
  TextOut text;
  JsonWriter json(text);
  json.BeginObject(JsonWriter::Layout::kLines);
  for (const Setting &setting : layout.settings) {
    json.Key(setting.name);
    json.Value(setting.value);
  }
  json.Key("columns");
  json.BeginArray();
  for (const char *column : kSampleColumns)
    json.String(column);
  json.End();
  json.Key("rows");
  json.BeginArray(JsonWriter::Layout::kLines);
  uint64_t index = 0;
  for (const SinkBlock &block : blocks)
    for (size_t k = 0; k < block.codes.size(); ++k, ++index) {
      const uint64_t scan = k / layout.width();
      const int16_t code = block.codes[k];
      json.BeginObject();
      json.Key("index");
      json.Unsigned(index);
      json.Key("time_s");
      if (layout.period_s)
        json.Real(block.start_s + static_cast<double>(scan) * *layout.period_s, "%.10g");
      else
        json.Null();
      json.Key("channel");
      json.Unsigned(layout.channels[k % layout.width()]);
      json.Key("code");
      json.Integer(code);
      json.Key("volts");
      json.Real(code * layout.volts_per_code, "%.6f");
      json.Key("block");
      json.Unsigned(block.number);
      json.Key("tick");
      if (layout.ticks_per_scan != 0)
        json.Unsigned(block.first_tick + scan * layout.ticks_per_scan);
      else
        json.Null();
      json.End();
    }
  json.End();
  json.Key("samples");
  json.Unsigned(index);
  json.Key("complete");
  json.Bool(true);
  json.End();
  text += '\n';
  return std::string(text.view());
}

TEST(SampleSink, JsonRowsAreThoseOfTheGenericWriter) {
  // Every code of the converter and codes outside it; blocks of several of
  // the sink's spans of 4096 samples, ending inside a scan; indexes and
  // ticks across tens of thousands; block numbers and ticks of 20 digits,
  // ticks past 2^64 (wrapped round as uint64_t); times from 0 to 10 digits
  // before the point.
  std::vector<int16_t> codes = Ramp(3 * 4096 + 2);
  for (const int code : {INT16_MIN, INT16_MAX, -2049, 2048, 0})
    codes.push_back(static_cast<int16_t>(code));
  const std::vector<SinkBlock> blocks = {
      {codes, 0, 0, 0},
      {std::vector<int16_t>(codes.rbegin(), codes.rbegin() + 4097), 1, 0.25, 97},
      {Ramp(1), 2, 12345.678, 1u << 20},
      {std::vector<int16_t>(codes.begin() + 100, codes.begin() + 5000), UINT64_MAX, 1234567.0625,
       UINT64_MAX - 100000},
      {std::vector<int16_t>(codes.begin(), codes.begin() + 200), 4, 99.5, UINT64_MAX - 20}};
  // Volts per code of each gain; small, negative, and with volts of 31
  // characters and more (some codes' or all, written as they come).
  for (const double volts_per_code : {10.0 / 2048, 1.25 / 2048, 1e-9, -5.0 / 2048, 1e4, 1e5, 3e30})
    for (SampleLayout layout :
         {Layout({0}, 4e-6), Layout({3, 8, 15}, 0.0026214, 5), Layout({8, 9}, std::nullopt),
          Layout({0}, 1 / 3e3, 1), Layout({65535, 0}, std::nullopt, 7)}) {
      layout.volts_per_code = volts_per_code;
      SCOPED_TRACE(testing::Message()
                   << layout.width() << " channels at " << volts_per_code << " V per code");
      Output output;
      SampleSink sink(*FindFormat("json"), layout, std::nullopt, output.get());
      sink.Begin();
      for (const SinkBlock &block : blocks) {
        sink.Block(block.codes.data(), block.codes.size(), block.number, block.start_s,
                   block.first_tick);
        ASSERT_TRUE(sink.Flush());
      }
      ASSERT_TRUE(sink.Finish(true));
      const std::string written = output.Bytes();
      const std::string expected = GenericJson(layout, blocks);
      const auto at =
          std::mismatch(written.begin(), written.end(), expected.begin(), expected.end());
      EXPECT_EQ(written.size(), expected.size());
      EXPECT_TRUE(at.first == written.end() && at.second == expected.end())
          << "from byte " << (at.first - written.begin()) << ": "
          << std::string(at.first, std::min(at.first + 120, written.end())) << " for "
          << std::string(at.second, std::min(at.second + 120, expected.end()));
    }
}

TEST(SampleSink, WholeFramesAndTrueLengthInTheHeaders) {
  // 7 samples of 3 channels planned, 2 blocks of 4 stored: the formats of
  // whole frames keep 1 scan of each block, and the headers say 2.
  const SampleLayout layout = Layout({0, 1, 2}, 1 / 8000.0);
  const std::vector<int16_t> codes = Ramp(8);
  for (const OutputFormat &format : OutputFormats()) {
    uint64_t kept = 0;
    const std::string bytes = Written(format, layout, codes, 4, 3 * 100, &kept);
    EXPECT_EQ(kept, format.whole_frames ? 6u : 8u) << format.name;
  }
  uint64_t kept = 0;
  // CSV's row per sample keeps what a scan cut short holds.
  Written(*FindFormat("csv"), LongRows(layout), codes, 4, 3 * 100, &kept);
  EXPECT_EQ(kept, 8u);
  const std::string wav = Written(*FindFormat("wav"), layout, codes, 4, 3 * 100, &kept);
  // The tool's own reader of recordings takes it back: rate, and the first
  // channel at the volts of its codes.
  const Recording recording = TakeChannel(ParseCapture(wav, "x.wav", {}, 1000), std::nullopt, true);
  EXPECT_EQ(recording.rate_hz, 8000);
  ASSERT_EQ(recording.volts.size(), 2u);
  EXPECT_DOUBLE_EQ(recording.volts[0], codes[0] * layout.volts_per_code);
  EXPECT_DOUBLE_EQ(recording.volts[1], codes[4] * layout.volts_per_code);
  EXPECT_EQ(GetLe(wav, 4, 4), wav.size() - 8);
  EXPECT_EQ(GetLe(wav, wav.size() - 12 - 4, 4), 12u);  // the data chunk's size
  const std::string npy = Written(*FindFormat("npy"), layout, codes, 4, 3 * 100, &kept);
  EXPECT_NE(npy.find("'shape': (2, 3), }"), std::string::npos) << npy.substr(0, 128);
  EXPECT_EQ((10 + GetLe(npy, 8, 2)) % 64, 0u);
}

TEST(SampleSink, ARunStoppedBeforeItsFirstBlockIsAWholeDocument) {
  const SampleLayout layout = Layout({0, 1}, 0.001);
  for (const OutputFormat &format : OutputFormats()) {
    SCOPED_TRACE(format.name);
    Output output, begun;
    SampleSink sink(format, layout, std::nullopt, output.get());
    ASSERT_TRUE(sink.Finish(false));
    const std::string bytes = output.Bytes();
    // What a run that began and took nothing writes: its header, its end,
    // a length of 0.
    SampleSink after_begin(format, layout, std::nullopt, begun.get());
    after_begin.Begin();
    ASSERT_TRUE(after_begin.Finish(false));
    EXPECT_EQ(bytes, begun.Bytes());
    // Raw alone has nothing but samples.
    EXPECT_EQ(bytes.empty(), format.name == std::string("raw"));
    if (format.name == std::string("json")) {
      const json document = json::parse(bytes);
      EXPECT_EQ(document["samples"], 0);
      EXPECT_EQ(document["complete"], false);
    }
  }
}

TEST(SampleSink, AFailedWriteIsCutBackToTheBlocksBefore) {
  const SampleLayout layout = Layout({0}, 0.0002);
  Output output;
  SampleSink sink(*FindFormat("csv"), layout, 2000, output.get());
  sink.Begin();
  const std::vector<int16_t> codes = Ramp(1000);
  sink.Block(codes.data(), codes.size(), 0, 0);
  ASSERT_TRUE(sink.Flush());
  const std::string first = output.Bytes();
  // The next block meets a full disk (/dev/full in the file's place): the
  // sink says so, and the file holds the first block alone, rows whole.
  const int fd = fileno(output.get());
  const int saved = dup(fd);
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(saved, 0);
  ASSERT_GE(full, 0);
  ASSERT_EQ(dup2(full, fd), fd);
  close(full);
  sink.Block(codes.data(), codes.size(), 1, 0.25);
  EXPECT_FALSE(sink.Flush());
  EXPECT_EQ(sink.error(), ENOSPC);
  EXPECT_EQ(sink.kept(), 1000u);
  ASSERT_EQ(dup2(saved, fd), fd);
  close(saved);
  EXPECT_EQ(output.Bytes(), first);
}

// A file that held old when the shell opened it for appending (>>): its
// offset stays 0 until the first write, unlike that of fopen's "a".
class Appended {
 public:
  explicit Appended(const std::string &old) {
    char name[] = "/tmp/velkio-appended-XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    EXPECT_EQ(write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
    close(fd);
    file_ = fdopen(open(name, O_WRONLY | O_APPEND), "w");
  }
  ~Appended() {
    std::fclose(file_);
    unlink(path_.c_str());
  }
  std::FILE *get() { return file_; }
  std::string Bytes() {
    std::string bytes;
    std::FILE *in = std::fopen(path_.c_str(), "rb");
    for (int c; (c = std::fgetc(in)) != EOF;)
      bytes += static_cast<char>(c);
    std::fclose(in);
    return bytes;
  }

 private:
  std::string path_;
  std::FILE *file_;
};

TEST(SampleSink, AnOutputAppendedToKeepsWhatItHeld) {
  const std::string old = "what the file held\n";
  const SampleLayout layout = Layout({0, 1}, 0.001);
  const std::vector<int16_t> codes = Ramp(2 * 300);
  // Every write lands at the end: the header Begin wrote stays (its planned
  // length is the true one), and is not written a second time at the end.
  for (const char *name : {"wav", "npy", "csv"}) {
    SCOPED_TRACE(name);
    Appended file(old);
    SampleSink sink(*FindFormat(name), layout, codes.size(), file.get());
    EXPECT_FALSE(sink.seekable());
    sink.Begin();
    sink.Block(codes.data(), codes.size(), 0, 0);
    ASSERT_TRUE(sink.Flush());
    ASSERT_TRUE(sink.Finish(true));
    const std::string expected =
        old + Written(*FindFormat(name), layout, codes, codes.size(), codes.size());
    const std::string bytes = file.Bytes();
    EXPECT_EQ(bytes.size(), expected.size());
    EXPECT_TRUE(bytes == expected);
  }
  // A block that does not fit is cut back to the end of the samples before,
  // never to the descriptor's offset (0, as it was opened).
  Appended file(old);
  SampleSink sink(*FindFormat("raw"), layout, codes.size(), file.get());
  sink.Begin();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = old.size() + codes.size();  // half the block's bytes
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  sink.Block(codes.data(), codes.size(), 0, 0);
  const bool flushed = sink.Flush();
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(flushed);
  EXPECT_EQ(sink.error(), EFBIG);
  EXPECT_EQ(file.Bytes(), old);
}

// --- the table ------------------------------------------------------------

TEST(OutputFormats, TheTableIsConsistent) {
  std::vector<std::string> names;
  for (const OutputFormat &format : OutputFormats()) {
    SCOPED_TRACE(format.name);
    names.push_back(format.name);
    EXPECT_EQ(FindFormat(format.name), &format);
    EXPECT_EQ(FormatOfExtension(std::string("dir.x/DATA.") + format.extension), &format);
    // Only a format of samples alone may lack a report writer.
    if (format.report == nullptr) {
      EXPECT_TRUE(format.samples_only);
    }
    // A format whose header holds the length rewrites it.
    const SampleLayout layout = Layout({0}, 0.001);
    if (format.needs_length) {
      EXPECT_FALSE(format.encoder(layout)->Header(5).empty());
    }
    EXPECT_NE(FormatHelp().find(std::string(format.name) + " ("), std::string::npos);
  }
  EXPECT_EQ(DefaultFormat().name, std::string("csv"));
  EXPECT_EQ(FormatNames("|"), "csv|json|raw|wav|npy|npz");
  EXPECT_EQ(FindFormat("xml"), nullptr);
  EXPECT_EQ(FormatOfExtension("data.csv/file"), nullptr);
  EXPECT_EQ(FormatOfExtension("noextension"), nullptr);
}

TEST(OutputFormats, ReportsAsBefore) {
  Report report;
  report.settings = {{"command", Cell::Text("dio")}, {"ratio", Cell::Real(0.5)}};
  report.rows = 2;
  report.raw_column = "code";
  report.columns = {
      {"code", [](size_t row) { return Cell::Integer(static_cast<int64_t>(row) - 1); }},
      {"text", [](size_t row) { return Cell::Text(row ? "a,\"b\"" : "plain"); }},
      {"volts", [](size_t row) { return Cell::Real(row * 0.25); }},
      {"empty", [](size_t) { return Cell::Empty(); }}};
  auto written = [&](const char *name) {
    Output output;
    EXPECT_TRUE(WriteReport(report, *FindFormat(name), output.get()));
    return output.Bytes();
  };
  EXPECT_EQ(written("csv"),
            "code,text,volts,empty\n-1,plain,0.000000,\n0,\"a,\"\"b\"\"\",0.250000,\n");
  EXPECT_EQ(written("json"),
            "{\n  \"command\": \"dio\",\n  \"ratio\": 0.5,\n"
            "  \"columns\": [\"code\", \"text\", \"volts\", \"empty\"],\n  \"rows\": [\n"
            "    {\"code\": -1, \"text\": \"plain\", \"volts\": 0.000000, \"empty\": null},\n"
            "    {\"code\": 0, \"text\": \"a,\\\"b\\\"\", \"volts\": 0.250000, \"empty\": null}\n"
            "  ]\n}\n");
  EXPECT_EQ(written("raw"), std::string("\xff\xff\x00\x00", 4));
}

}  // namespace
