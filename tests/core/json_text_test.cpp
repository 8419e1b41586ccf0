/*
 * JSON text is checked against two references: Python's json module for the pretty and canonical
 * forms, and nlohmann's dump for the compact form. The remaining tests fix what happens outside
 * Python's ordinary output: non-finite reals, broken UTF-8, digests and refused input. Writers
 * repair a bad byte, while the parser rejects it.
 */
#include "kelmar_sorter/support/json_text.hpp"

#include <cmath>
#include <limits>

#include "kelmar_sorter/planning/models.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

// Python writes a set of values (ASCII-escaped for transport, reals as repr) and its own pretty
// and canonical texts of each; ours must agree byte for byte.
TEST(JsonText, AgreesWithPythonJsonDumps) {
  const std::string script = R"PY(
import json, random, sys
random.seed(7)
values = [
  0.0, -0.0, 1.0, 12.0, 0.1, 1e-05, 0.0001, 1e16, 1e15, 123456789012345678.0, 1.5e-300, 5e-324,
  1.7976931348623157e308, -2.5, 3.141592653589793, 1e22, 9999999999999998.0, 0.00012345,
  "plain", "中文 款号", "\u007f", "\u0000\u0001\u001f", "tab\t nl\n cr\r bs\b ff\f q\" bs\\ /",
  "\U0001F600 non-BMP", "\u2028\u2029", "", [], {}, [[]], {"a": {}}, None, True, False,
  -9223372036854775808, 18446744073709551615, 123,
  {"b": 1, "a": [1, 2.5, {"z": None, "中": "文", "A": []}], "": "empty key"},
]
for _ in range(300):
  e = random.randint(-320, 300)
  values.append(random.random() * 10.0 ** e * random.choice([1, -1]))
deep = 0
for _ in range(400):
  deep = [deep]
values.append(deep)
out = []
for v in values:
  out.append([v, json.dumps(v, ensure_ascii=False, indent=2),
              json.dumps(v, ensure_ascii=False, sort_keys=True, separators=(",", ":"))])
sys.stdout.write(json.dumps(out))
)PY";
  // Each case is a triple: the value, its pretty text and its canonical text. The value itself
  // passes through Json::parse, so a real that loses a bit on the way in would also show up as a
  // text mismatch.
  const Json cases = Json::parse(kelmar_test::run_python(script));
  // An empty or shortened list would let the loop below pass without testing much.
  ASSERT_GT(cases.size(), 300u);
  for (const auto& item : cases) {
    SCOPED_TRACE(item[1].get<std::string>().substr(0, 80));
    EXPECT_EQ(json_dumps(item[0]), item[1].get<std::string>());
    EXPECT_EQ(canonical_json(item[0]), item[2].get<std::string>());
    // The transport's compact writer writes what nlohmann's own writer writes.
    std::string compact;
    append_compact_json(compact, item[0]);
    EXPECT_EQ(compact, item[0].dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

// nlohmann's own dump writes null for non-finite reals, so these names have to come from
// json_dumps and canonical_json themselves.
TEST(JsonText, NonFiniteRealsAndBadUtf8) {
  EXPECT_EQ(json_dumps(Json(std::numeric_limits<double>::quiet_NaN())), "NaN");
  EXPECT_EQ(json_dumps(Json(std::numeric_limits<double>::infinity())), "Infinity");
  EXPECT_EQ(canonical_json(Json(-std::numeric_limits<double>::infinity())), "-Infinity");
  // The literals are split because a hex escape takes in every hex digit after it: "\xffb" would
  // be one oversized escape, not a bad byte followed by b.
  EXPECT_EQ(json_dumps(Json(std::string("a\xff"
                                        "b"))),
            "\"a\xEF\xBF\xBD"
            "b\"");
  // The bad byte sits in a key as well as in a value, since both must be repaired alike.
  const Json damaged = {{"k\xff", "a\xff"}};
  std::string compact;
  append_compact_json(compact, damaged);
  EXPECT_EQ(compact, damaged.dump(-1, ' ', false, Json::error_handler_t::replace));
}

TEST(JsonText, PayloadDigestOverCanonicalText) {
  // b goes in before a, so the expected text proves that keys are sorted, not written in insertion
  // order.
  Json value = Json::object();
  value["b"] = 1;
  value["a"] = "x";
  EXPECT_EQ(canonical_json(value), "{\"a\":\"x\",\"b\":1}");
  // The digest is the SHA-256 of exactly those 15 bytes.
  const std::string expected = kelmar_test::run_python(
      "import hashlib,sys; sys.stdout.write(hashlib.sha256(b'{\"a\":\"x\",\"b\":1}').hexdigest())");
  EXPECT_EQ(payload_digest(value), expected);
  // A line feed is hashed as the two characters backslash and n.
  EXPECT_EQ(canonical_json(Json("a\nb")), "\"a\\nb\"");
}

TEST(JsonText, ParseRefusesTooDeepAndInvalidText) {
  // The brackets are balanced, so depth is the sole reason to refuse this text.
  EXPECT_THROW(parse_json_text(std::string(5000, '[') + std::string(5000, ']')), InvalidValueError);
  EXPECT_THROW(parse_json_text("{\"a\": }"), InvalidValueError);
  EXPECT_THROW(parse_json_text("\"\xff\""), InvalidValueError);
  EXPECT_EQ(parse_json_text("[1, 2.0]")[1].get<double>(), 2.0);
}

}  // namespace
}  // namespace kelmar_sorter
