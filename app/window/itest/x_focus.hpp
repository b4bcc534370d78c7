// Input focus on the X display, for the window tests. Kept apart because Xlib's macros (None,
// Bool, Status, ...) clash with names in the test's other headers.
#pragma once

namespace pellumbrax::itest {

// Gives the input focus to no window of the display in $DISPLAY. False when it cannot be opened.
bool drop_input_focus();

}  // namespace pellumbrax::itest
