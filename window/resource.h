// The command number of the About entry in the window's menus.
#pragma once

constexpr int IDM_ABOUTBOX = 0x0010;  // the About command
constexpr int IDM_PORTS = 0x0020;     // the Ports window
