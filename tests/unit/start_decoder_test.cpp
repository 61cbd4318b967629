/*
 * Pins what decode_start_params makes of a request body: either a StartParams or a DecodeError
 * whose text is compared in full, with its line and column. Each test is a table handed to
 * expect_accepted or expect_rejections, which decode every body afresh, so cases do not affect
 * each other. Columns count the bytes read on the current line, and a newline starts the next line
 * at column 0. Members other than path and arg are discarded under looser rules than the two
 * fields, so many cases come in pairs, one for a field and one for a discarded value.
 */
#include "core/start_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallowen {
namespace {

// The error text of a body that must fail, or a marker that it decoded.
std::string error_text(std::string_view body) {
  // The result is a variant, and the error is tried first through a pointer, so a body that
  // decodes does not throw here.
  auto result = decode_start_params(body);
  if (auto* error = std::get_if<DecodeError>(&result)) return error->text();
  const auto& p = std::get<StartParams>(result);
  // No expected error begins like this, so a body that decodes by mistake fails the comparison and
  // the failure shows the values it gave.
  return "decoded path=" + p.path + " arg=" + p.arg;
}

// The body is a std::string and not a C string because some cases hold a NUL byte or are built by
// joining long runs of brackets.
struct Rejected {
  std::string body;
  std::string text;  // message, line and column
};

// Uses a check that does not stop the test, so one wrong message still lets the remaining cases of
// the table run.
void expect_rejections(const std::vector<Rejected>& cases) {
  for (const auto& c : cases) {
    // Failures from all tables point at this same statement, so the body is what identifies the
    // case. It is cut to 80 bytes because the nesting cases are up to about 160000 bytes long.
    EXPECT_EQ(error_text(c.body), c.text) << "body: " << c.body.substr(0, 80);
  }
}

struct Accepted {
  std::string body;
  StartParams params;
};

// Stops at the first body that is rejected, since there are no params to compare; the later cases
// of that table are then not run.
void expect_accepted(const std::vector<Accepted>& cases) {
  for (const auto& c : cases) {
    auto result = decode_start_params(c.body);
    // The message is evaluated only when the assertion fails. That matters because
    // std::get<DecodeError> would throw on a result that holds StartParams.
    ASSERT_TRUE(std::holds_alternative<StartParams>(result))
        << "body: " << c.body.substr(0, 80) << "\n  " << std::get<DecodeError>(result).text();
    EXPECT_EQ(std::get<StartParams>(result), c.params) << "body: " << c.body.substr(0, 80);
  }
}

TEST(DecodeErrorText, MessageThenLineThenColumn) {
  // The extra parentheses keep the commas inside the braces from being taken as separators of the
  // macro's arguments.
  EXPECT_EQ((DecodeError{"missing field `arg`", 1, 12}.text()),
            "missing field `arg` at line 1 column 12");
  // Column 0 is a valid position: it is where an error lands when the last byte read was a
  // newline.
  EXPECT_EQ((DecodeError{"trailing comma", 10, 0}.text()), "trailing comma at line 10 column 0");
}

TEST(StartParamsDecode, AcceptsBothFormsAndSkipsOtherMembers) {
  expect_accepted({
      {R"({"path":"a","arg":"b"})", {"a", "b"}},
      {R"(["a","b"])", {"a", "b"}},
      {R"({"x":[1,{"y":null}],"arg":"b","path":"a","x":2})", {"a", "b"}},
      {" \t\r\n{ \"arg\" :\n\"b\" , \"path\"\t:\"a\" }\n", {"a", "b"}},
      {"[ \"a\" ,\r\n\"b\" ]\n", {"a", "b"}},
      {R"({"path":"","arg":""})", {"", ""}},
      // Names compare after unescaping, exactly and case-sensitively.
      {R"({"p\u0061th":"a","\u0061rg":"b","Path":1,"ARG":2})", {"a", "b"}},
      // Every kind of discarded value, including ones that are fine for syntax but would not be
      // acceptable as a field: huge numbers, lone surrogates and invalid UTF-8 in strings.
      {R"({"n":null,"t":true,"f":false,"i":-12,"d":0.5e-3,"e":1E+400,"big":123456789012345678901234,)"
       R"("s":"\uDC00\uD800x\"\\\/\b\f\n\r\t","o":{},"l":[],"m":{"k":[{},[],{"z":[1,"2"]}]},"path":"a","arg":"b"})",
       {"a", "b"}},
      {"{\"x\":\"\xff\xfe\",\"path\":\"a\",\"arg\":\"b\"}", {"a", "b"}},
      {"{\"x\":{\"\xc0\":1},\"path\":\"a\",\"arg\":\"b\"}", {"a", "b"}},
  });
}

TEST(StartParamsDecode, DecodesEscapesAndKeepsUtf8) {
  expect_accepted({
      {R"(["\"\\\/\b\f\n\r\t","\u0041\u00e9\u20AC"])",
       {"\"\\/\b\f\n\r\t", "A\xc3\xa9\xe2\x82\xac"}},
      // A surrogate pair becomes one four-byte sequence (U+1F600).
      {R"({"path":"\ud83d\ude00","arg":"x\uD83D\uDE00y"})",
       {"\xf0\x9f\x98\x80", "x\xf0\x9f\x98\x80y"}},
      {R"(["\u0000","\uffff"])", {std::string(1, '\0'), "\xef\xbf\xbf"}},
      // Raw UTF-8 passes through untouched, up to U+10FFFF.
      {"[\"\xc3\xa9\xe2\x82\xac\",\"\xf4\x8f\xbf\xbf\"]",
       {"\xc3\xa9\xe2\x82\xac", "\xf4\x8f\xbf\xbf"}},
  });
}

// One case for each main kind of answer, with positions that can be counted by hand. In
// {"path":"a","arg":1} the text before the 1 is 18 bytes long, so the type error is at column 19,
// just after the number. A missing field is noticed once the closing brace has been read:
// {"path":"a"} is 12 bytes, hence column 12.
TEST(StartParamsDecode, RoutePinnedExamples) {
  expect_rejections({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"{}", "missing field `path` at line 1 column 2"},
      {R"({"path":"a"})", "missing field `arg` at line 1 column 12"},
      {R"({"path":"a","arg":1})",
       "invalid type: integer `1`, expected a string at line 1 column 19"},
      {"{\"path\":\"a\",\n\"arg\":2}",
       "invalid type: integer `2`, expected a string at line 2 column 7"},
      {R"({"path":"a","path":"b","arg":"c"})", "duplicate field `path` at line 1 column 18"},
      {R"(["a"])",
       "invalid length 1, expected struct StartParams with 2 elements at line 1 column 5"},
      {R"({"path":"a","arg":"b"} x)", "trailing characters at line 1 column 24"},
      {R"({"path":"a","arg":"b",})", "trailing comma at line 1 column 23"},
      {"5", "invalid type: integer `5`, expected struct StartParams at line 1 column 1"},
  });
  // White space after the value is allowed, so a body that ends in a newline decodes; other bytes
  // there are trailing characters.
  expect_accepted({{"{\"path\":\"a\",\"arg\":\"b\"}\n", {"a", "b"}}});
}

TEST(StartParamsDecode, EndOfBufferMessages) {
  expect_rejections({
      {"\n \r\n\t", "EOF while parsing a value at line 3 column 1"},
      {R"({"path":)", "EOF while parsing a value at line 1 column 8"},
      {R"({"path":"a",)", "EOF while parsing a value at line 1 column 12"},
      {R"({"x":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"x":[1,)", "EOF while parsing a value at line 1 column 8"},
      {R"(["a",)", "EOF while parsing a value at line 1 column 5"},
      // After the comma behind the second element the array form expects its end.
      {R"(["a","b", )", "trailing characters at line 1 column 10"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"path":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"path")", "EOF while parsing an object at line 1 column 7"},
      {R"({"x":{"y":1)", "EOF while parsing an object at line 1 column 11"},
      {R"({"x":[{"y")", "EOF while parsing an object at line 1 column 10"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"(["a")", "EOF while parsing a list at line 1 column 4"},
      {R"(["a","b")", "EOF while parsing a list at line 1 column 8"},
      {R"({"x":[{}])", "EOF while parsing an object at line 1 column 9"},
      {R"({"x":[{})", "EOF while parsing a list at line 1 column 8"},
      {R"({"pa)", "EOF while parsing a string at line 1 column 4"},
      {R"(["a)", "EOF while parsing a string at line 1 column 3"},
      {R"(["\)", "EOF while parsing a string at line 1 column 3"},
      {R"(["\u12)", "EOF while parsing a string at line 1 column 6"},
      {R"(["\u1x)", "EOF while parsing a string at line 1 column 6"},
      {R"(["\uD800)", "EOF while parsing a string at line 1 column 8"},
      {R"(["\uD800\)", "EOF while parsing a string at line 1 column 9"},
      {R"({"x":"abc)", "EOF while parsing a string at line 1 column 9"},
      {R"({"x":"\u00)", "EOF while parsing a string at line 1 column 10"},
      {R"({"x":{"k\)", "EOF while parsing a string at line 1 column 9"},
  });
}

// An unexpected byte is reported at its own column, counted from 1: in {"path" "a"} the second
// string's quote is byte 9. What was expected depends on the place. After the first array element
// a comma or a bracket must follow, so ["a" "b"] fails with that message; after the second only
// the end may follow, so ["a","b"x] has trailing characters. A byte order mark is not skipped and
// fails as the first byte of a value.
TEST(StartParamsDecode, StructureMessages) {
  expect_rejections({
      {R"({"path" "a"})", "expected `:` at line 1 column 9"},
      {R"({"x"})", "expected `:` at line 1 column 5"},
      {R"({"x":{"y",1}})", "expected `:` at line 1 column 10"},
      {R"({"path":"a" "arg":"b"})", "expected `,` or `}` at line 1 column 13"},
      {R"({"path":"a"])", "expected `,` or `}` at line 1 column 12"},
      {R"({"x":{"y":1 2}})", "expected `,` or `}` at line 1 column 13"},
      {R"({"x":{"y":1]})", "expected `,` or `}` at line 1 column 12"},
      {R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
      {R"(["a"})", "expected `,` or `]` at line 1 column 5"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":[1}})", "expected `,` or `]` at line 1 column 8"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({,})", "key must be a string at line 1 column 2"},
      {R"({"path":"a",1})", "key must be a string at line 1 column 13"},
      {R"({"x":{1:2}})", "key must be a string at line 1 column 7"},
      {R"({"x":{]})", "key must be a string at line 1 column 7"},
      // A comma before a closing bracket inside a discarded value is not a "trailing comma".
      {R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
      {R"({"x":[1,]})", "expected value at line 1 column 9"},
      {R"({"x":[}})", "expected value at line 1 column 7"},
      {R"({"path":"a","arg":"b",})", "trailing comma at line 1 column 23"},
      {"{\"path\":\"a\" ,\n }", "trailing comma at line 2 column 2"},
      {R"(["a",])", "trailing comma at line 1 column 6"},
      {R"(["a","b",])", "trailing comma at line 1 column 10"},
      {R"(["a","b" , ] )", "trailing comma at line 1 column 12"},
      {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
      {R"(["a","b"] x)", "trailing characters at line 1 column 11"},
      {R"(["a","b"x])", "trailing characters at line 1 column 9"},
      {R"({"path":"a","arg":"b"}})", "trailing characters at line 1 column 23"},
      {"{\"path\":\"a\",\"arg\":\"b\"}\n\n  {}", "trailing characters at line 3 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"]", "expected value at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {R"({"path":x})", "expected value at line 1 column 9"},
      {R"({"x":]})", "expected value at line 1 column 6"},
      {R"([,"a"])", "expected value at line 1 column 2"},
      {R"(["a",})", "expected value at line 1 column 6"},
      {R"({"x":[1,,2]})", "expected value at line 1 column 9"},
  });
}

// A literal is compared byte by byte and fails just after the first wrong byte, so "tru " ends at
// column 4, whereas "nu" merely runs out. A zero may not be followed by another digit: in
// {"path":01} the 1 is byte 10. The exponent is gathered digit by digit: in 1e21474836480000 the
// tenth digit, at column 12, makes 2147483648, one past the largest signed 32-bit value, and
// reading stops there. 0.1e2147483647 still fits, so it is read to its end at column 14 before it
// is found out of range.
TEST(StartParamsDecode, LiteralAndNumberSyntax) {
  expect_rejections({
      {"tru ", "expected ident at line 1 column 4"},
      {"nulL", "expected ident at line 1 column 4"},
      {R"({"path":nul})", "expected ident at line 1 column 12"},
      {R"({"x":fals})", "expected ident at line 1 column 10"},
      {R"({"x":[txue]})", "expected ident at line 1 column 8"},
      {"nu", "EOF while parsing a value at line 1 column 2"},
      {R"({"x":tr)", "EOF while parsing a value at line 1 column 7"},
      {R"({"path":01})", "invalid number at line 1 column 10"},
      {R"({"path":-x})", "invalid number at line 1 column 10"},
      {R"({"path":1.x})", "invalid number at line 1 column 11"},
      {R"({"path":1.})", "invalid number at line 1 column 11"},
      {R"({"path":1e+x})", "invalid number at line 1 column 12"},
      {R"({"path":1e})", "invalid number at line 1 column 11"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"00", "invalid number at line 1 column 2"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"x":1.})", "invalid number at line 1 column 8"},
      {R"({"x":2.5E-})", "invalid number at line 1 column 11"},
      {R"({"x":.5})", "expected value at line 1 column 6"},
      {R"({"x":+1})", "expected value at line 1 column 6"},
      // A number cut off by the end of the buffer: where a field or the body is read this is
      // the end of a value, inside a discarded value a malformed number.
      {R"({"path":-)", "EOF while parsing a value at line 1 column 9"},
      {R"({"path":1.)", "EOF while parsing a value at line 1 column 10"},
      {R"({"path":1e-)", "EOF while parsing a value at line 1 column 11"},
      {R"({"x":-)", "invalid number at line 1 column 6"},
      {R"({"x":1.)", "invalid number at line 1 column 7"},
      {R"({"x":1e)", "invalid number at line 1 column 7"},
      // Out of the double range: after the number, or after the exponent digit that overflows.
      {R"({"path":1e400})", "number out of range at line 1 column 13"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e309 ", "number out of range at line 1 column 8"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {"1e21474836480000", "number out of range at line 1 column 12"},
      {"0.1e2147483647", "number out of range at line 1 column 14"},
  });
}

TEST(StartParamsDecode, StringMessages) {
  expect_rejections({
      {R"({"path":"\x"})", "invalid escape at line 1 column 11"},
      {R"({"path":"\U0041"})", "invalid escape at line 1 column 11"},
      // The four hex digits are taken together; a bad one is reported after all four.
      {R"({"path":"\u12G4"})", "invalid escape at line 1 column 15"},
      {R"({"path":"\uG234"})", "invalid escape at line 1 column 15"},
      {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"x":"\u00zz"})", "invalid escape at line 1 column 12"},
      {R"({"p\x":1})", "invalid escape at line 1 column 5"},
      // A leading surrogate must be followed by "\u"; the byte found instead is consumed.
      {R"({"path":"\uD800"})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"path":"\uD800x"})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"path":"\uDBFF\n"})", "unexpected end of hex escape at line 1 column 17"},
      {R"({"path":"\uD800\\"})", "unexpected end of hex escape at line 1 column 17"},
      // A trailing surrogate first, or a pair whose second half is not a trailing surrogate.
      {R"({"path":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"path":"\uDFFF\uDC00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"path":"\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
      {R"({"path":"\uD800\uD800"})", "lone leading surrogate in hex escape at line 1 column 21"},
      {R"({"path":"\uD800\uE000"})", "lone leading surrogate in hex escape at line 1 column 21"},
      {R"({"path":"\uD800\uD80G"})", "invalid escape at line 1 column 21"},
      {R"(["\uDC00"])", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"({"\uDC00":1})", "lone leading surrogate in hex escape at line 1 column 8"},
      // Invalid UTF-8 is noticed at the closing quote of a field, a name or the body string.
      {"{\"path\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
      {"[\"a\",\"b\xc3(\"]", "invalid unicode code point at line 1 column 10"},
      {"{\"path\":\"\xc0\x80\"}", "invalid unicode code point at line 1 column 12"},
      {"{\"path\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 13"},
      {"{\"path\":\"\xf4\x90\x80\x80\"}", "invalid unicode code point at line 1 column 14"},
      {"{\"path\":\"\xe2\x82\"}", "invalid unicode code point at line 1 column 12"},
      {"{\"path\":\"\xc3\\u00a9\"}", "invalid unicode code point at line 1 column 17"},
      {"{\"x\xff\":1}", "invalid unicode code point at line 1 column 5"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      // Earlier problems in the same string win over its bad UTF-8.
      {"{\"path\":\"\xff\\q\"}", "invalid escape at line 1 column 12"},
      // A control character: just after it, but just before it inside a discarded value.
      {"{\"path\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at "
       "line 1 column 11"},
      {"{\"path\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at "
       "line 2 column 0"},
      {std::string("[\"\0\"]", 5),
       "control character (\\u0000-\\u001F) found while parsing a "
       "string at line 1 column 3"},
      {"{\"x\":\"a\x1f\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at "
       "line 1 column 7"},
      {"{\"x\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at "
       "line 1 column 7"},
      {"{\"x\":{\"k\t\":1}}",
       "control character (\\u0000-\\u001F) found while parsing a string at "
       "line 1 column 8"},
  });
}

// The message repeats the value as it was read, so it also pins how numbers are classed and
// printed. 18446744073709551615 is the largest unsigned 64-bit value and stays an integer; one
// more becomes floating point, whose shortest digits 18446744073709552 are filled up with zeros.
// Negative integers reach down to -9223372036854775808. Too small a number becomes 0.0 and is no
// range error, and neither is a zero with a huge exponent. Columns count bytes: the two-byte
// letter between its quotes ends at column 4.
TEST(StartParamsDecode, TypeErrorsNameWhatWasFound) {
  expect_rejections({
      {"null", "invalid type: null, expected struct StartParams at line 1 column 4"},
      {" true ", "invalid type: boolean `true`, expected struct StartParams at line 1 column 5"},
      {"false,", "invalid type: boolean `false`, expected struct StartParams at line 1 column 5"},
      {"0", "invalid type: integer `0`, expected struct StartParams at line 1 column 1"},
      {"18446744073709551615",
       "invalid type: integer `18446744073709551615`, expected struct StartParams at line 1 column "
       "20"},
      {"-9223372036854775808",
       "invalid type: integer `-9223372036854775808`, expected struct StartParams at line 1 column "
       "20"},
      {"-1", "invalid type: integer `-1`, expected struct StartParams at line 1 column 2"},
      // Beyond the integer ranges, with a fraction or exponent, or -0: floating point, written
      // as the shortest decimal that reads back the same, without an exponent.
      {"18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected struct StartParams at line "
       "1 column 20"},
      {"-9223372036854775809",
       "invalid type: floating point `-9223372036854776000.0`, expected struct StartParams at line "
       "1 column 20"},
      {"-0", "invalid type: floating point `-0.0`, expected struct StartParams at line 1 column 2"},
      {"1.0", "invalid type: floating point `1.0`, expected struct StartParams at line 1 column 3"},
      {"1.5", "invalid type: floating point `1.5`, expected struct StartParams at line 1 column 3"},
      {"-2.5E-3",
       "invalid type: floating point `-0.0025`, expected struct StartParams at line 1 column 7"},
      {"1e-7",
       "invalid type: floating point `0.0000001`, expected struct StartParams at line 1 column 4"},
      {"1e300", "invalid type: floating point `1" + std::string(300, '0') +
                    ".0`, expected struct StartParams at line 1 column 5"},
      {"12.5e1",
       "invalid type: floating point `125.0`, expected struct StartParams at line 1 column 6"},
      {"0.1", "invalid type: floating point `0.1`, expected struct StartParams at line 1 column 3"},
      {"1e-400",
       "invalid type: floating point `0.0`, expected struct StartParams at line 1 column 6"},
      {"-1e-99999999999",
       "invalid type: floating point `-0.0`, expected struct StartParams at line 1 column 15"},
      {"0e99999999999",
       "invalid type: floating point `0.0`, expected struct StartParams at line 1 column 13"},
      {"5e-324", "invalid type: floating point `0." + std::string(323, '0') +
                     "5`, expected struct StartParams at line 1 column 6"},
      {R"("a\"b\\c\n\u0001\u007f")",
       R"(invalid type: string "a\"b\\c\n\u{1}\u{7f}", expected struct StartParams at line 1 column 23)"},
      {"\"\xc3\xa9\"",
       "invalid type: string \"\xc3\xa9\", expected struct StartParams at line 1 column 4"},
      // Field values: just after the value, or before the bracket of an array or object.
      {R"({"path":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"path":false})", "invalid type: boolean `false`, expected a string at line 1 column 13"},
      {R"({"path":"a","arg":-0.5})",
       "invalid type: floating point `-0.5`, expected a string at line 1 column 22"},
      {R"({"path":[1,2]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"path":  {"a":1}})", "invalid type: map, expected a string at line 1 column 10"},
      {R"([1,"b"])", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"(["a",{}])", "invalid type: map, expected a string at line 1 column 5"},
      {"[\n[\"a\"],\"b\"]", "invalid type: sequence, expected a string at line 2 column 0"},
      {R"(["a",true])", "invalid type: boolean `true`, expected a string at line 1 column 9"},
  });
}

// An array that ends early is reported just after its closing bracket, with the number of elements
// found: ["a" ] is six bytes, so length 1 at column 6. When both fields are missing, path is the
// one named. The check for missing fields comes as soon as the object closes, so {"x":1,"arg":"b"
// } x reports path at column 19 and never gets to the stray x.
TEST(StartParamsDecode, ArrayLengthMissingAndDuplicateFields) {
  expect_rejections({
      {"[]", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 2"},
      {"[ \n ] ",
       "invalid length 0, expected struct StartParams with 2 elements at line 2 column 2"},
      {R"(["a" ])",
       "invalid length 1, expected struct StartParams with 2 elements at line 1 column 6"},
      {R"({"arg":"b"})", "missing field `path` at line 1 column 11"},
      {R"({"x":1,"arg":"b"  } x)", "missing field `path` at line 1 column 19"},
      {R"({"path":"a","x":1})", "missing field `arg` at line 1 column 18"},
      {R"({"arg":"a","arg" :"b"})", "duplicate field `arg` at line 1 column 17"},
      {"{\"arg\":\"a\",\"arg\"\n  :1}", "duplicate field `arg` at line 2 column 2"},
      // Duplicates are found on the unescaped name, before the second value is read.
      {R"({"path":"a","p\u0061th":"b"})", "duplicate field `path` at line 1 column 23"},
      {R"({"path":"a","path":1})", "duplicate field `path` at line 1 column 18"},
      {R"({"path":"a","path" x)", "duplicate field `path` at line 1 column 19"},
      // Past the white space after the name, but not past a "}" that follows it.
      {R"({"path":"a","path" })", "duplicate field `path` at line 1 column 19"},
  });
}

// Each body holds more than one problem, which fixes the order of the checks. A decoder that
// collected the members first and validated them afterwards would report a different one:
// {"path":1,"x":} must fail on the 1 at column 9 and not on the missing value behind it. Likewise
// "nullx" is a type error, because the type is judged before anything after the value is read.
TEST(StartParamsDecode, FirstProblemInReadingOrderWins) {
  expect_rejections({
      // A missing member is only noticed at the "}", so anything wrong before it comes first.
      {R"({"x":1,"y":})", "expected value at line 1 column 12"},
      {R"({"x":1,})", "trailing comma at line 1 column 8"},
      {R"({"arg":"b","x":[1,2)", "EOF while parsing a list at line 1 column 19"},
      {R"({"path":1,"x":})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"arg":"b"} x)", "missing field `path` at line 1 column 11"},
      {R"(["a",1,"c"])", "invalid type: integer `1`, expected a string at line 1 column 6"},
      {"{\"path\":\"\\q\xff\"}", "invalid escape at line 1 column 11"},
      {"nullx", "invalid type: null, expected struct StartParams at line 1 column 4"},
      {"1e400x", "number out of range at line 1 column 5"},
  });
}

// Discarded values come from the request and may nest as deep as the body allows, so the decoder
// has to remember its open brackets without using a call frame for each. The rejections then show
// that this memory stays exact: at full depth it must still know whether a list or an object is
// open.
TEST(StartParamsDecode, DeeplyNestedDiscardedValuesNeedNoRecursion) {
  constexpr std::size_t DEPTH = 20000;
  const std::string arrays = std::string(DEPTH, '[') + std::string(DEPTH, ']');
  std::string objects;
  // Each turn opens an object and a list within it, 6 bytes for two levels, so the nesting is
  // 40000 deep and the two kinds alternate. A decoder that only counted brackets could not tell
  // which one must close next.
  for (std::size_t i = 0; i < DEPTH; ++i) objects += R"({"k":[)";
  objects += "1";
  // Closes in the reverse order, the list before its object. The whole text is 120000 + 1 + 40000
  // = 160001 bytes.
  for (std::size_t i = 0; i < DEPTH; ++i) objects += "]}";

  // Far deeper than any call stack could follow one frame per bracket.
  const std::string million = std::string(1000000, '[') + std::string(1000000, ']');
  // The deep value stands before, after and between the two fields, so decoding must pick up
  // correctly once it has been skipped.
  expect_accepted({
      {R"({"x":)" + arrays + R"(,"path":"a","arg":"b"})", {"a", "b"}},
      {R"({"path":"a","arg":"b","x":)" + million + "}", {"a", "b"}},
      {R"({"path":"a","x":)" + objects + R"(,"arg":"b"})", {"a", "b"}},
  });

  const std::string open(DEPTH, '[');
  const std::string head = R"({"x":)" + open;  // 20005 bytes
  // The columns follow from the lengths: {"x": is 5 bytes, so the text with all arrays closed is
  // 40005 long and the extra ] is byte 40006. With the objects closed as well, 5 + 160001 = 160006
  // bytes have been read and only the outer object is still open.
  expect_rejections({
      {head, "EOF while parsing a list at line 1 column 20005"},
      {head + "1,", "EOF while parsing a value at line 1 column 20007"},
      {head + "1,]", "expected value at line 1 column 20008"},
      {head + "}", "expected value at line 1 column 20006"},
      {head + "1}", "expected `,` or `]` at line 1 column 20007"},
      {R"({"x":)" + arrays + "]", "expected `,` or `}` at line 1 column 40006"},
      {R"({"x":)" + objects, "EOF while parsing an object at line 1 column 160006"},
      // The body's own array holding an array: a type error at the first element, not a descent.
      {open, "invalid type: sequence, expected a string at line 1 column 1"},
  });
}

}  // namespace
}  // namespace tallowen
