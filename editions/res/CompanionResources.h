#pragma once
// Resource numbers of the companion browser window.
#define IDD_COMPANION      147
#define IDC_COMPANION_PAGE 1014
