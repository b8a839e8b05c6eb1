#pragma once
// Resource numbers of the edition windows: their dialog templates and the bitmaps that come with them.

// Templates
#define IDD_SELECT_SERVER 104
#define IDD_AGREEMENT     109

// Server selection dialog: controls, background, and the skin of its list and buttons.
#define IDC_SERVER_CONNECT    1018
#define IDC_SERVER_CLOSE      1021
#define IDC_SERVER_HOMEPAGE   1022
#define IDB_SERVER_BACKGROUND 1
#define IDB_SERVER_LIST       301
#define IDB_SERVER_LIST_UP    302
#define IDB_SERVER_LIST_DOWN  303
#define IDB_SERVER_LIST_THUMB 304
#define IDB_SERVER_BUTTON     305

// Agreement dialog
#define IDB_AGREEMENT_UP         217
#define IDB_AGREEMENT_BACKGROUND 218
#define IDB_AGREEMENT_OK         219
#define IDB_AGREEMENT_CANCEL     220
#define IDB_AGREEMENT_THUMB      221
#define IDB_AGREEMENT_DOWN       222
#define IDB_AGREEMENT_TRACK      224

// Publisher edition windows: templates, controls and bitmaps.
#define IDD_UPDATER2 105
#define IDD_UPDATER3 108
#define IDD_UPDATER4 110
#define IDD_UPDATER5 111
#define IDD_UPDATER6 148
#define IDD_UPDATER7 112
