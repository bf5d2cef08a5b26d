// A tiny X window that takes the focus and writes what is typed into it to standard output:
// printable text as typed, Control combinations as "^" and the key ("^y"), Return as a newline.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cctype>
#include <cstdio>

int main()
{
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return 2;
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0xffffff);
    XSelectInput(d, w, KeyPressMask | FocusChangeMask | StructureNotifyMask);
    XMapRaised(d, w);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    bool ready = false;
    for (;;) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == MapNotify) {
            XSetInputFocus(d, w, RevertToParent, CurrentTime);
        } else if (ev.type == FocusIn && !ready) {
            ready = true;
            std::printf("ready\n");
        } else if (ev.type == KeyPress) {
            char text[8] = {};
            KeySym sym = NoSymbol;
            int n = XLookupString(&ev.xkey, text, sizeof text - 1, &sym, nullptr);
            if (sym == XK_Return)
                std::printf("\n");
            else if (ev.xkey.state & ControlMask)
                std::printf("^%s", XKeysymToString(XkbKeycodeToKeysym(d, ev.xkey.keycode, 0, 0)));
            else if (n == 1 && std::isprint(static_cast<unsigned char>(text[0])))
                std::printf("%c", text[0]);
        }
    }
}
