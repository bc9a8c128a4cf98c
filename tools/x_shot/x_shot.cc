// fenndb-x-shot: what the desktop tests need of an X display, with GDK so
// that no image package is needed.
//
//   fenndb-x-shot wait-mapped TITLE SECONDS   waits (on X events) until a
//       top-level window named TITLE is mapped; prints "WIDTHxHEIGHT".
//   fenndb-x-shot shot TITLE OUT.png [REF.png] saves the window as a PNG
//       (once it differs from REF.png, when given).
//   fenndb-x-shot click TITLE X Y             a left click at X, Y inside it
//       (XTEST, as from the pointer).
//   fenndb-x-shot close TITLE                 asks the window to close, as a
//       window manager does.
//
// Exit status 0 on success, 1 when the window is not there (in time), 2 for
// a bad command line.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <poll.h>

namespace {

// The mapped top-level (a child of the root: Xvfb runs no window manager)
// named `title`, or 0.
Window find_mapped_untrapped(Display* dpy, const std::string& title) {
  Window root_return, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_return, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(dpy, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    char* name = nullptr;
    if (XFetchName(dpy, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

// Windows of other clients may go while they are looked at (a client of an
// earlier test ending): their errors are ignored.
Window find_mapped(Display* dpy, const std::string& title) {
  GdkDisplay* display = gdk_x11_lookup_xdisplay(dpy);
  gdk_x11_display_error_trap_push(display);
  const Window found = find_mapped_untrapped(dpy, title);
  XSync(dpy, False);
  gdk_x11_display_error_trap_pop_ignored(display);
  return found;
}

Window wait_mapped(Display* dpy, const std::string& title, int seconds) {
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (Window w = find_mapped(dpy, title)) return w;
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

bool same_pixels(GdkPixbuf* a, GdkPixbuf* b) {
  if (gdk_pixbuf_get_width(a) != gdk_pixbuf_get_width(b) || gdk_pixbuf_get_height(a) != gdk_pixbuf_get_height(b) ||
      gdk_pixbuf_get_n_channels(a) != gdk_pixbuf_get_n_channels(b)) {
    return false;
  }
  const int rowbytes = gdk_pixbuf_get_width(a) * gdk_pixbuf_get_n_channels(a);
  for (int y = 0; y < gdk_pixbuf_get_height(a); ++y) {
    if (std::memcmp(gdk_pixbuf_get_pixels(a) + y * gdk_pixbuf_get_rowstride(a),
                    gdk_pixbuf_get_pixels(b) + y * gdk_pixbuf_get_rowstride(b), rowbytes) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s wait-mapped|shot|click TITLE ...\n", argv[0]);
    return 2;
  }
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  GdkDisplay* display = gdk_display_get_default();
  Display* dpy = gdk_x11_display_get_xdisplay(display);
  const std::string cmd = argv[1], title = argv[2];
  if (cmd == "wait-mapped" && argc == 4) {
    Window w = wait_mapped(dpy, title, std::atoi(argv[3]));
    if (!w) return 1;
    XWindowAttributes attrs;
    XGetWindowAttributes(dpy, w, &attrs);
    std::printf("%dx%d\n", attrs.width, attrs.height);
    return 0;
  }
  Window xid = find_mapped(dpy, title);
  if (!xid) {
    std::fprintf(stderr, "no mapped window named %s\n", title.c_str());
    return 1;
  }
  GdkWindow* window = gdk_x11_window_foreign_new_for_display(display, xid);
  if (cmd == "shot" && (argc == 4 || argc == 5)) {
    // With a reference image: taken again until it differs from it (the
    // page has drawn its change; nothing tells when), for at most 10 s.
    GdkPixbuf* ref = argc == 5 ? gdk_pixbuf_new_from_file(argv[4], nullptr) : nullptr;
    GdkPixbuf* image = nullptr;
    for (int i = 0; i < 200; ++i) {
      if (image) g_object_unref(image);
      image = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
      if (!ref || !image || !same_pixels(ref, image)) break;
      g_usleep(50 * 1000);
    }
    if (!image || !gdk_pixbuf_save(image, argv[3], "png", nullptr, nullptr)) return 1;
    return 0;
  }
  if (cmd == "click" && argc == 5) {
    // Real input through XTEST: a web view ignores events sent to it.
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(dpy, xid, DefaultRootWindow(dpy), std::atoi(argv[3]), std::atoi(argv[4]), &rx, &ry, &child);
    XTestFakeMotionEvent(dpy, -1, rx, ry, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
    return 0;
  }
  if (cmd == "close" && argc == 3) {
    // What a window manager sends when the user closes the window.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = xid;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, xid, False, NoEventMask, &ev);
    XSync(dpy, False);
    return 0;
  }
  std::fprintf(stderr, "bad command line\n");
  return 2;
}
