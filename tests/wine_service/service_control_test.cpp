/*
 * Pins the exact text of service errors and the answer to each control code, using plain values
 * and no running service. A ServiceError is filled by position: kind, argument name, code,
 * message. The first kind prints just the argument name, while Winapi prints code and message,
 * even when the message is empty.
 */
#include "service/windows/service_control.hpp"

#include <gtest/gtest.h>

#include "core/quoted_text.hpp"

namespace tallowen::service {
namespace {

TEST(ServiceError, PrintedForms) {
  EXPECT_EQ(printed_form({ServiceError::Kind::ArgumentHasNulByte, "service name", 0, ""}),
            "ArgumentHasNulByte(\"service name\")");
  EXPECT_EQ(printed_form({ServiceError::Kind::Winapi, "", 1063,
                          "The service process could not connect to the service controller."}),
            "Winapi(Os { code: 1063, kind: Uncategorized, message: \"The service process could not "
            "connect to the service controller.\" })");
  EXPECT_EQ(printed_form({ServiceError::Kind::Winapi, "", 1056, ""}),
            "Winapi(Os { code: 1056, kind: Uncategorized, message: \"\" })");
  EXPECT_EQ(printed_form({ServiceError::Kind::Winapi, "", 13, "The data is invalid."}),
            "Winapi(Os { code: 13, kind: Uncategorized, message: \"The data is invalid.\" })");
}

TEST(ServiceError, MessageEscapes) {
  // A hex escape in C++ takes every hex digit that follows, so the letters after \x01 and \x1b
  // must lie outside a to f.
  EXPECT_EQ(quoted_debug("a\"b\\c\td\re\nf\x01g\x1bh"),
            "\"a\\\"b\\\\c\\td\\re\\nf\\u{1}g\\u{1b}h\"");
  // The explicit length 3 keeps the inner NUL; built from the bare literal, the string would end
  // after x.
  EXPECT_EQ(quoted_debug(std::string("x\0y", 3)), "\"x\\0y\"");
  EXPECT_EQ(quoted_debug("caf\xc3\xa9"), "\"caf\xc3\xa9\"") << "non-ASCII text stays as it is";
}

TEST(ControlDecision, OnlyStopAndInterrogateAreAnswered) {
  EXPECT_TRUE(decide_control(1).stop);
  const ControlDecision interrogate = decide_control(4);
  EXPECT_FALSE(interrogate.stop);
  EXPECT_EQ(interrogate.result, 0u);
  // Codes 1 and 4 are left out because they are answered above; 120 is ERROR_CALL_NOT_IMPLEMENTED.
  for (DWORD code : {0u,  2u,  3u,  5u,  6u,  7u,   8u,   9u,   10u,  11u,        12u,
                     13u, 14u, 15u, 16u, 32u, 128u, 200u, 255u, 256u, 0xFFFFFFFFu}) {
    const ControlDecision decision = decide_control(code);
    EXPECT_FALSE(decision.stop) << code;
    EXPECT_EQ(decision.result, 120u) << code;
  }
}

}  // namespace
}  // namespace tallowen::service
