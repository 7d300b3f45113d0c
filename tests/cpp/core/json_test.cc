#include "core/json.h"
#include "core/json_dom.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

namespace vyr::json {
namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Document::parse copies a parsed document down to the size it uses by
// reading the library's tape (json.cc, compact_copy), and the wheel links
// whichever libsimdjson the system has. This pins every fact of the layout
// that copy relies on, so a library that changed it fails here, not in a
// reader of a truncated copy.
TEST(Json, SimdjsonTapeLayoutIsTheOneCompactCopyReads) {
  const std::string text = R"({"s":"xyz","i":-5,"u":18446744073709551615,"d":1.5,"a":["",{}],"t":true})";
  simdjson::dom::parser parser;
  simdjson::dom::document doc;
  ASSERT_EQ(parser.parse_into_document(doc, text.data(), text.size()).error(), simdjson::SUCCESS);
  constexpr uint64_t PAYLOAD = simdjson::internal::JSON_VALUE_MASK;
  const uint64_t* tape = doc.tape.get();
  const auto type_at = [&](size_t i) { return static_cast<char>(tape[i] >> 56); };
  // The root entry holds the index just past the closing root entry.
  ASSERT_EQ(type_at(0), 'r');
  const auto len = static_cast<size_t>(tape[0] & PAYLOAD);
  ASSERT_GT(len, 2u);
  EXPECT_EQ(type_at(len - 1), 'r');
  std::vector<std::string> strings;
  size_t numbers = 0;
  for (size_t i = 1; i + 1 < len; ++i) {
    const char t = type_at(i);
    if (t == '"') {
      // A 32-bit length, the bytes, then a NUL.
      const auto at = static_cast<size_t>(tape[i] & PAYLOAD);
      uint32_t n;
      std::memcpy(&n, doc.string_buf.get() + at, sizeof n);
      strings.emplace_back(reinterpret_cast<const char*>(doc.string_buf.get()) + at + sizeof n, n);
      EXPECT_EQ(doc.string_buf[at + sizeof n + n], 0);
    } else if (t == 'l' || t == 'u' || t == 'd') {
      ++numbers;
      ++i;  // the value fills the next word
      uint64_t want;
      if (t == 'l') {
        const int64_t v = -5;
        std::memcpy(&want, &v, sizeof want);
      } else if (t == 'u') {
        want = UINT64_MAX;
      } else {
        const double v = 1.5;
        std::memcpy(&want, &v, sizeof want);
      }
      EXPECT_EQ(tape[i], want) << t;
    } else {
      EXPECT_NE(std::string_view("{}[]tfn").find(t), std::string_view::npos) << "unknown tape entry " << t;
    }
  }
  EXPECT_EQ(strings, (std::vector<std::string>{"s", "xyz", "i", "u", "d", "a", "", "t"}));
  EXPECT_EQ(numbers, 3u);
  // And the copy it makes reads back whole.
  const std::optional<Document> copy = Document::parse(text);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(Node::root(*copy).get("s")->as_string(), "xyz");
  EXPECT_EQ(Node::root(*copy).get("a")->type(), Value::Type::Array);
}

TEST(Json, ReadsAndWritesCanonicalText) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"null", "null"},
      {" \t\r\n true \n", "true"},
      {"0", "0"},
      {"-12", "-12"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e19"},  // beyond 64 bits: nearest double
      {"[-0.0012675483901267890126754839012678900,12675483901261234567890,1e2,-99999999999999999999]",
       "[-0.001267548390126789,1.2675483901261234e22,100.0,-1e20]"},
      {"12.50", "12.5"},
      {"3e0", "3.0"},
      {"1e16", "1e16"},
      {"9999999999999998.0", "9999999999999998.0"},
      {"1.5e-7", "1.5e-7"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"-0.0", "-0.0"},
      {"123456789012345680000", "1.2345678901234568e20"},
      {"0.1", "0.1"},
      {"\"a\\u00e9\\ud83d\\ude00\"", "\"a\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\"\\b\\f\\n\\r\\t\\u0001\\u001f\\/\\\"\\\\\x7f\"", "\"\\b\\f\\n\\r\\t\\u0001\\u001f/\\\"\\\\\x7f\""},
      {"{\"b\":1,\"a\":[true,{\"z\":null,\"y\":\"\"}]}", "{\"a\":[true,{\"y\":\"\",\"z\":null}],\"b\":1}"},
      {"{\"k\":1,\"k\":2}", "{\"k\":2}"},
      {"{\"b\":1,\"a\":2,\"b\":3,\"c\":[],\"a\":{\"y\":0,\"x\":1,\"y\":2}}",
       "{\"a\":{\"x\":1,\"y\":2},\"b\":3,\"c\":[]}"},
      {"{\"B\":1,\"a\":2,\"\xC3\xA9\":3}", "{\"B\":1,\"a\":2,\"\xC3\xA9\":3}"},
      // Keys alike in their first eight bytes, or one the start of another,
      // a NUL after it included; bytes from 0x80 sort after ASCII.
      {"{\"offers_price\":1,\"offers\":2,\"offers_currency\":3,\"offerz\":4,\"offers\":5}",
       "{\"offers\":5,\"offers_currency\":3,\"offers_price\":1,\"offerz\":4}"},
      {"{\"a\\u0000\":1,\"a\":2,\"\xC3\xA9\":3,\"z\":4}", "{\"a\":2,\"a\\u0000\":1,\"z\":4,\"\xC3\xA9\":3}"},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::optional<Value> v = parse(c.in);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(to_text(*v), c.out);
    // Read in place, the same text reads and writes the same.
    std::optional<Document> d = Document::parse(c.in);
    ASSERT_TRUE(d.has_value());
    std::string written;
    write(Node::root(*d), written);
    EXPECT_EQ(written, c.out);
    EXPECT_EQ(Node::root(*d).to_value(), *v);
    EXPECT_EQ(Node::root(*d).type(), v->type());
  }
}

TEST(Json, RejectsInvalidDocuments) {
  const std::string deep = nested(129);
  const std::string_view cases[] = {
      "",
      " ",
      "nul",
      "[1,]",
      "{\"a\":1,}",
      "[1] [2]",
      "01",
      "+1",
      ".5",
      "1.",
      "NaN",
      "1e400",
      "-1e400",
      "'a'",
      "{a:1}",
      "\"\\ud800\"",        // unpaired high surrogate
      "\"\\udc00\"",        // unpaired low surrogate
      "\"\\ud800\\u0041\"",  // high surrogate followed by a non-surrogate
      "\"a\x01\"",           // raw control character
      "\"\xff\"",            // invalid UTF-8
      "\f1",                 // form feed is not JSON whitespace
      "\xC2\xA0" "1",        // nor is a no-break space
      deep,
  };
  for (std::string_view c : cases) {
    SCOPED_TRACE(c.substr(0, 40));
    EXPECT_FALSE(parse(c).has_value());
    EXPECT_FALSE(Document::parse(c).has_value());
  }
}

TEST(Json, NullViewIsTheEmptyText) { EXPECT_FALSE(parse(std::string_view()).has_value()); }

TEST(Json, NestingLimitIs128Levels) {
  EXPECT_TRUE(parse(nested(128)).has_value());
  EXPECT_FALSE(parse(nested(129)).has_value());
  EXPECT_FALSE(parse(nested(100000)).has_value());
  EXPECT_TRUE(Document::parse(nested(128)).has_value());
  EXPECT_FALSE(Document::parse(nested(129)).has_value());
}

TEST(JsonNode, ReadsMembersAsTheValueDoes) {
  const std::optional<Document> d = Document::parse(R"({"b":[1,{}],"a":"x","b":{"k":-1},"e":[],"n":null})");
  ASSERT_TRUE(d.has_value());
  const Node root = Node::root(*d);
  EXPECT_FALSE(root.empty());
  // The last of equal keys, as the reader keeps it.
  ASSERT_TRUE(root.get("b").has_value());
  EXPECT_EQ(root.get("b")->to_value(), *parse(R"({"k":-1})"));
  EXPECT_EQ(root.get("b")->get("k")->type(), Value::Type::Int);
  EXPECT_EQ(root.get("a")->as_string(), "x");
  EXPECT_TRUE(root.get("e")->empty());
  EXPECT_FALSE(root.get("n")->empty());
  EXPECT_FALSE(root.get("z").has_value());
  EXPECT_FALSE(root.get("a")->get("a").has_value());
  size_t members = 0;
  root.for_each_member([&](std::string_view, Node) { ++members; });
  EXPECT_EQ(members, 5u);

  // Overrides go in by key and win over equal keys; a base that is no
  // object has no members.
  Object overrides;
  overrides.set("a", Value("y"));
  overrides.set("c", Value(3));
  overrides.set("z", Value(true));
  std::string merged;
  write_merged(root, overrides, merged);
  EXPECT_EQ(merged, R"({"a":"y","b":{"k":-1},"c":3,"e":[],"n":null,"z":true})");
  merged.clear();
  write_merged(*root.get("e"), overrides, merged);
  EXPECT_EQ(merged, R"({"a":"y","c":3,"z":true})");
}

// Each document keeps its own copy of what it parsed: later parses, larger
// ones that regrow the parser's buffers included, leave it as it was.
TEST(JsonNode, DocumentsOutliveLaterParses) {
  const std::optional<Document> first = Document::parse(R"(["first",{"k":"value"}])");
  ASSERT_TRUE(first.has_value());
  std::string large = "[";
  for (int i = 0; i < 20000; ++i) large += R"({"key":"a longer string value )" + std::to_string(i) + R"("},)";
  large += "1]";
  const std::optional<Document> second = Document::parse(large);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(parse(large).has_value());
  std::string written;
  write(Node::root(*first), written);
  EXPECT_EQ(written, R"(["first",{"k":"value"}])");
}

TEST(Json, IntegersKeepTheirForm) {
  EXPECT_TRUE(parse("5")->is_integer());
  EXPECT_TRUE(parse("-5")->is_integer());
  EXPECT_EQ(parse("5")->type(), Value::Type::UInt);
  EXPECT_EQ(parse("-5")->type(), Value::Type::Int);
  EXPECT_EQ(parse("5.0")->type(), Value::Type::Double);
  EXPECT_EQ(Value(int64_t{7}), Value(uint64_t{7}));
}

// Many members, in reverse order and with a repeated key: the last of equal
// keys stays.
TEST(Json, SortsLargeObjects) {
  std::string in = "{", want;
  for (int i = 59; i >= 0; --i) in += "\"key" + std::to_string(100 + i) + "\":" + std::to_string(i) + ",";
  in += "\"key130\":\"again\"}";
  for (int i = 0; i < 60; ++i) {
    want += want.empty() ? "{" : ",";
    want += "\"key" + std::to_string(100 + i) + "\":" + (i == 30 ? "\"again\"" : std::to_string(i));
  }
  want += "}";
  std::optional<Value> v = parse(in);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_text(*v), want);
  std::optional<Document> d = Document::parse(in);
  ASSERT_TRUE(d.has_value());
  std::string written;
  write(Node::root(*d), written);
  EXPECT_EQ(written, want);
}

TEST(Json, ObjectStaysSorted) {
  Object o;
  o.set("b", 1);
  o.set("a", 2);
  o.set("c", 3);
  o.set("a", 4);
  EXPECT_EQ(to_text(Value(o)), "{\"a\":4,\"b\":1,\"c\":3}");
  EXPECT_TRUE(o.erase("b"));
  EXPECT_FALSE(o.erase("b"));
  ASSERT_NE(o.find("c"), nullptr);
  EXPECT_EQ(o.find("zz"), nullptr);
}

// Escapes are found wherever they fall: inside, across and after the blocks
// a long text is scanned in, and bytes at or above 0x7F pass unchanged.
TEST(Json, WritesEscapesAtEveryPosition) {
  const struct {
    char byte;
    std::string_view written;
  } cases[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x01', "\\u0001"}, {'\x1f', "\\u001f"},
               {' ', " "},       {'\x7f', "\x7f"},    {'\x80', "\x80"}, {'\xff', "\xff"}};
  for (size_t size : {1, 15, 16, 17, 33, 48}) {
    for (size_t at = 0; at < size; ++at) {
      for (const auto& c : cases) {
        std::string text(size, 'a');
        text[at] = c.byte;
        std::string want = "\"" + text.substr(0, at);
        want.append(c.written).append(text.substr(at + 1)).push_back('"');
        std::string got;
        write_string(text, got);
        ASSERT_EQ(got, want) << "size " << size << ", byte " << int(static_cast<unsigned char>(c.byte)) << " at " << at;
      }
    }
  }
  std::string got;
  write_string(std::string(40, '\\'), got);
  EXPECT_EQ(got, "\"" + std::string(80, '\\') + "\"");
}

}  // namespace
}  // namespace vyr::json
