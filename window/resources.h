// The windows' icons and pictures, compiled into the program.
#pragma once

// Registers them; they live in a static library, whose resources are
// registered only when asked for by name. Safe to call more than once.
void LoadTallyportResources();
