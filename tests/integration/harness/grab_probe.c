/* Tries a passive grab of one key on the root window, as another program would, and prints
 * "refused" when the X server answers BadAccess (somebody holds it) or "granted" (then lets it go).
 * With --hold first, a granted grab is kept, as a program that holds the key does, until standard
 * input ends. Usage: grab_probe [--hold] KEYSYM [ctrl|alt|shift|super ...]. Exit 2 when the display
 * cannot be opened. */
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <string.h>

static int last_error;

static int on_error(Display* d, XErrorEvent* e)
{
    (void)d;
    if (!last_error)
        last_error = e->error_code;
    return 0;
}

int main(int argc, char** argv)
{
    int hold = argc > 1 && !strcmp(argv[1], "--hold");
    if (hold) {
        --argc;
        ++argv;
    }
    if (argc < 2) {
        fprintf(stderr, "usage: grab_probe [--hold] KEYSYM [ctrl|alt|shift|super ...]\n");
        return 2;
    }
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "cannot open the display\n");
        return 2;
    }
    KeySym sym = XStringToKeysym(argv[1]);
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
    if (!code) {
        fprintf(stderr, "no key for %s\n", argv[1]);
        return 2;
    }
    unsigned mods = 0;
    for (int i = 2; i < argc; ++i) {
        if (!strcmp(argv[i], "ctrl"))
            mods |= ControlMask;
        else if (!strcmp(argv[i], "alt"))
            mods |= Mod1Mask;
        else if (!strcmp(argv[i], "shift"))
            mods |= ShiftMask;
        else if (!strcmp(argv[i], "super"))
            mods |= Mod4Mask;
        else {
            fprintf(stderr, "unknown modifier %s\n", argv[i]);
            return 2;
        }
    }
    XSetErrorHandler(on_error);
    Window root = DefaultRootWindow(d);
    XGrabKey(d, code, mods, root, False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    int refused = last_error == BadAccess;
    if (hold && !last_error) {
        printf("held\n");
        fflush(stdout);
        while (getchar() != EOF) {
        }
    }
    if (!refused)
        XUngrabKey(d, code, mods, root);
    XSync(d, False);
    XCloseDisplay(d);
    printf("%s\n", refused ? "refused" : last_error ? "failed" : "granted");
    return 0;
}
