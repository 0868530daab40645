// What a screen reader finds in the pane: read-only, many-lined text with
// a caret and a selection, named and described as the window says.
#pragma once

namespace tallyport {

// Teaches the accessibility layer the pane; once is enough, more is harmless.
void InstallPaneAccessible();

}  // namespace tallyport
