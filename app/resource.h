// Resource and control numbers of the station's windows.
#pragma once

constexpr int IDM_ABOUTBOX = 0x0010;  // the About command
constexpr int IDD_ABOUTBOX = 100;
constexpr int IDS_ABOUTBOX = 101;
constexpr int IDD_KORVAL_DIALOG = 102;
constexpr int IDR_MAINFRAME = 128;  // the icon
constexpr int IDC_PORT = 1000;
constexpr int IDC_LOG = 1001;
constexpr int IDC_SEND_TEST = 1002;
constexpr int IDC_MODEL = 1003;
