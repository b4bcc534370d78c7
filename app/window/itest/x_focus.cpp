// Dropping the X input focus, so a test can see the program take it back.
#include "app/window/itest/x_focus.hpp"

#include <X11/Xlib.h>

namespace pellumbrax::itest {

bool drop_input_focus() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XSetInputFocus(display, None, RevertToNone, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

}  // namespace pellumbrax::itest
