#include <windows.h>
#include <gtest/gtest.h>

// The launcher's texts are code page 949 bytes; the test prefix must run with that ANSI code page.
TEST(WineEnvironment, AnsiCodePageIsKorean) { EXPECT_EQ(GetACP(), 949u); }

// No window manager runs on the test displays: windows that wine leaves to one would each wait 2 s for it when
// they close.
TEST(WineEnvironment, WindowsAreNotLeftToAWindowManager) {
  char value[8] = {};
  DWORD size = sizeof value;
  ASSERT_EQ(
      ::RegGetValueA(HKEY_CURRENT_USER, "Software\\Wine\\X11 Driver", "Managed", RRF_RT_REG_SZ, nullptr, value, &size),
      ERROR_SUCCESS);
  EXPECT_STREQ(value, "N");
}
