#include <windows.h>
#include <gtest/gtest.h>

// The launcher's texts are code page 949 bytes; the test prefix must run with that ANSI code page.
TEST(WineEnvironment, AnsiCodePageIsKorean) { EXPECT_EQ(GetACP(), 949u); }
