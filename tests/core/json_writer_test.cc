/*
 * Pins the exact bytes written for JSON values and what the parser, the typed reads and the member
 * lookup accept. Values built by hand or parsed from text are written back and compared as
 * strings, so a change in member order, number format or escaping fails here. The reading half
 * checks that input the JsonCpp library would throw on ends in false or a null pointer.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using orv::JsonParseMode;
using orv::JsonWriteOptions;
using orv::ParseJson;
using orv::WriteJson;

// Passes the length along, so a zero byte inside the text is kept; a Json::Value made from a plain
// char pointer ends at the first zero.
Json::Value Text(const std::string& bytes) { return Json::Value(bytes.data(), bytes.data() + bytes.size()); }

TEST(JsonWriterTest, ScalarsAndTexts) {
  struct Case {
    Json::Value value;
    const char* raw;      // default: UTF-8 passes through
    const char* escaped;  // escape_non_ascii
  };
  // Doubles get up to 17 significant digits, enough to read the same value back, which is why 0.1
  // looks long; NaN and infinity have no JSON form and become null. A character above U+FFFF is
  // escaped as a surrogate pair: U+1F600 minus 0x10000 is 0xF600, whose upper ten bits 0x3d give
  // d83d and lower ten 0x200 give de00. Each byte of a broken sequence gets its own U+FFFD, so the
  // cut pair e4 b8 yields two.
  const Case cases[] = {
      {Json::Value(), "null", "null"},
      {Json::Value(true), "true", "true"},
      {Json::Value(-1), "-1", "-1"},
      {Json::Value(Json::Value::maxLargestUInt), "18446744073709551615", "18446744073709551615"},
      {Json::Value(Json::Value::minLargestInt), "-9223372036854775808", "-9223372036854775808"},
      {Json::Value(1.0), "1", "1"},
      {Json::Value(-0.5), "-0.5", "-0.5"},
      {Json::Value(0.1), "0.10000000000000001", "0.10000000000000001"},
      {Json::Value(static_cast<double>(0.3f)), "0.30000001192092896", "0.30000001192092896"},
      {Json::Value(1e20), "1e+20", "1e+20"},
      {Json::Value(1e-7), "9.9999999999999995e-08", "9.9999999999999995e-08"},
      {Json::Value(std::numeric_limits<double>::quiet_NaN()), "null", "null"},
      {Json::Value(std::numeric_limits<double>::infinity()), "null", "null"},
      {Text("a\"b\\c/d"), R"("a\"b\\c/d")", R"("a\"b\\c/d")"},
      {Text("\b\f\n\r\t\x01\x1f\x7f"), R"("\b\f\n\r\t\u0001\u001f)" "\x7f\"", R"("\b\f\n\r\t\u0001\u001f)" "\x7f\""},
      {Text(std::string("a\0b", 3)), R"("a\u0000b")", R"("a\u0000b")"},
      {Text("h\xc3\xa9 \xe4\xb8\xad"), "\"h\xc3\xa9 \xe4\xb8\xad\"", R"("h\u00e9 \u4e2d")"},
      {Text("\xf0\x9f\x98\x80"), "\"\xf0\x9f\x98\x80\"", R"("\ud83d\ude00")"},
      // Bytes that are not UTF-8: a stray continuation, a cut sequence, an
      // overlong form, an encoded surrogate.
      {Text("\x80x\xe4\xb8"), "\"\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd\"", R"("\ufffdx\ufffd\ufffd")"},
      {Text("\xc0\xaf"), "\"\xef\xbf\xbd\xef\xbf\xbd\"", R"("\ufffd\ufffd")"},
      {Text("\xed\xa0\x80"), "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", R"("\ufffd\ufffd\ufffd")"},
  };
  JsonWriteOptions raw;
  // The expected texts have no line end. Copying these options keeps that setting for the escaped
  // run.
  raw.final_line_feed = false;
  JsonWriteOptions escaped = raw;
  escaped.escape_non_ascii = true;
  for (const Case& c : cases) {
    EXPECT_EQ(WriteJson(c.value, raw), c.raw);
    EXPECT_EQ(WriteJson(c.value, escaped), c.escaped);
  }
}

TEST(JsonWriterTest, MembersInByteOrderAtEveryDepthWithFinalLineFeed) {
  Json::Value root;
  root["payload"]["max_start_silence"] = 1;
  root["payload"]["max_end_silence"] = 2;
  root["payload"]["list"] = Json::Value(Json::arrayValue);
  root["payload"]["list"].append(Json::Value(Json::objectValue));
  root["payload"]["list"].append("x");
  root["header"]["task_id"] = "t";
  root["header"]["namespace"] = "n";
  root["header"]["name"] = "m";
  root["Zed"] = Json::Value(Json::objectValue);
  // The comparison must be on unsigned bytes: with signed chars 0xc3 would be negative and come
  // before "Zed".
  root["\xc3\xa9"] = 1;  // bytes above 0x7f sort last
  root["a"] = 0;
  root["ab"] = 0;
  EXPECT_EQ(orv::WriteJson(root),
            "{\"Zed\":{},\"a\":0,\"ab\":0,\"header\":{\"name\":\"m\",\"namespace\":\"n\",\"task_id\":\"t\"},"
            "\"payload\":{\"list\":[{},\"x\"],\"max_end_silence\":2,\"max_start_silence\":1},\"\xc3\xa9\":1}\n");
  EXPECT_EQ(orv::WriteJsonLine(Json::Value(Json::arrayValue)), "[]");
}

// Strict mode refuses comments and a root that is neither object nor array. Neither mode minds
// text after the first complete value, and both refuse a trailing comma.
TEST(JsonWriterTest, ParseModes) {
  struct Case {
    const char* text;
    bool lenient;
    bool strict;
  };
  const Case cases[] = {
      {R"({"a":1})", true, true},
      {"// note\n{\"a\":1}", true, false},
      {"[1,2]", true, true},
      {"\"text\"", true, false},
      {"5", true, false},
      {R"({"a":1} trailing)", true, true},
      {"{", false, false},
      {"", false, false},
      {R"({"a":1,})", false, false},
  };
  for (const Case& c : cases) {
    // Starts as a number so that the null check below proves a failed parse clears the output.
    Json::Value out(7);
    EXPECT_EQ(ParseJson(c.text, JsonParseMode::kLenient, &out), c.lenient) << c.text;
    if (!c.lenient) {
      EXPECT_TRUE(out.isNull()) << c.text;
    }
    EXPECT_EQ(ParseJson(c.text, JsonParseMode::kStrict, &out), c.strict) << c.text;
  }
  Json::Value out;
  ASSERT_TRUE(ParseJson(R"({"b":[1.5,"x"],"a":{"c":null}})", JsonParseMode::kStrict, &out));
  EXPECT_EQ(orv::WriteJsonLine(out), R"({"a":{"c":null},"b":[1.5,"x"]})");
}

// JsonCpp's reader throws when nesting passes its stack limit, and this depth of 100000 must come
// back as false with a null value. A depth of 100 still parses.
TEST(JsonWriterTest, DeepNestingIsRefusedWithoutThrowing) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Json::Value out;
  EXPECT_FALSE(ParseJson(deep, JsonParseMode::kLenient, &out));
  EXPECT_TRUE(out.isNull());
  const std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(ParseJson(fine, JsonParseMode::kStrict, &out));
  EXPECT_EQ(orv::WriteJsonLine(out), fine);
}

TEST(JsonWriterTest, TypedReadsRefuseWhatTheLibraryWouldThrowOn) {
  Json::Value object(Json::objectValue);
  object["k"] = 1;
  struct Case {
    Json::Value value;
    const char* as_bool;  // "" refused, else the value read
    const char* as_int;
    const char* as_double;
    const char* as_string;
  };
  // Texts are not converted to numbers, and a null is refused although JsonCpp would turn it into
  // zero. Fractions are cut toward zero, so -2.75 reads as -2; 3000000000 is above the 32-bit
  // maximum of 2147483647 and is refused as an int but fine as a double.
  const Case cases[] = {
      {Json::Value(), "", "", "", ""},
      {Json::Value(true), "1", "1", "1", "true"},
      {Json::Value(0), "0", "0", "0", "0"},
      {Json::Value(-7), "1", "-7", "-7", "-7"},
      {Json::Value(2.75), "1", "2", "2.75", "2.75"},
      {Json::Value(-2.75), "1", "-2", "-2.75", "-2.75"},
      {Json::Value(3e9), "1", "", "3000000000", "3000000000"},
      {Json::Value(Json::UInt(3000000000u)), "1", "", "3000000000", "3000000000"},
      {Json::Value(Json::Int64(-3000000000LL)), "1", "", "-3000000000", "-3000000000"},
      {Json::Value("true"), "", "", "", "true"},
      {Json::Value("5"), "", "", "", "5"},
      {Json::Value(Json::arrayValue), "", "", "", ""},
      {object, "", "", "", ""},
  };
  for (const Case& c : cases) {
    const std::string name = orv::WriteJsonLine(c.value);
    bool b = false;
    int32_t i = 0;
    double d = 0;
    std::string text = "untouched";
    EXPECT_EQ(orv::JsonAsBool(c.value, &b) ? std::to_string(b) : "", c.as_bool) << name;
    EXPECT_EQ(orv::JsonAsInt(c.value, &i) ? std::to_string(i) : "", c.as_int) << name;
    // Written as JSON because std::to_string would print 2.75 as 2.750000.
    EXPECT_EQ(orv::JsonAsDouble(c.value, &d) ? orv::WriteJsonLine(Json::Value(d)) : "", c.as_double) << name;
    const bool has_text = orv::JsonAsString(c.value, &text);
    EXPECT_EQ(has_text ? text : "", c.as_string) << name;
    if (!has_text) {
      EXPECT_EQ(text, "untouched") << name;
    }
  }
}

TEST(JsonWriterTest, MemberLookupNeverThrows) {
  Json::Value root;
  ASSERT_TRUE(ParseJson(R"({"a":{"b":2},"n":null,"arr":[1]})", JsonParseMode::kStrict, &root));
  ASSERT_NE(orv::JsonMember(root, "a"), nullptr);
  EXPECT_EQ(orv::JsonMember(*orv::JsonMember(root, "a"), "b")->asInt(), 2);
  // A member holding null is treated as missing, so callers need a single check.
  EXPECT_EQ(orv::JsonMember(root, "n"), nullptr);
  EXPECT_EQ(orv::JsonMember(root, "missing"), nullptr);
  EXPECT_EQ(orv::JsonMember(root["arr"], "x"), nullptr);
  EXPECT_EQ(orv::JsonMember(Json::Value("text"), "x"), nullptr);
}

}  // namespace
