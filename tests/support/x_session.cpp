/*
 * Runs a private Xvfb server for the desktop tests and acts on it. start() launches Xvfb, reads
 * the display number the server writes on its output, and polls until a connection succeeds before
 * handing out the session. Each query or action opens its own short-lived Connection, so no
 * display handle is shared between calls; that is why the server runs with -noreset. Window
 * lookups walk the root's children from the top of the stack down, and take each title from
 * _NET_WM_NAME or else WM_NAME. Keys and text go through the xdotool program, and screenshots turn
 * the root window's pixels into RGB rows that libpng writes.
 */
#include "support/x_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// Windows come and go while a test looks at them: a request about a window that was destroyed in
// between fails (BadWindow), and its call answers failure instead of Xlib ending the test.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// An open connection to the display, closed at scope end.
struct Connection {
  // XOpenDisplay answers null while the server does not accept connections; every caller checks
  // `display` first, and start() relies on this to poll for readiness.
  explicit Connection(const std::string& name) : display(XOpenDisplay(name.c_str())) {
    // Xlib keeps one error handler for the whole process, so this covers every display connection
    // the tests open, not only this one.
    XSetErrorHandler(ignore_x_error);
  }
  ~Connection() {
    if (display) XCloseDisplay(display);
  }
  Display* display;
};

// The UTF-8 title from _NET_WM_NAME, else the WM_NAME that XFetchName reads; an empty string when
// neither is set or the window no longer exists.
std::string window_title(Display* display, Window window) {
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length is counted in 32-bit units, so at most 1024 × 4 = 4096 bytes of the title are read;
  // for this 8-bit property `count` is the byte count.
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  // A window without _NET_WM_NAME, or with an empty one, falls back to the older WM_NAME property.
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
      title = name;
      XFree(name);
    }
  }
  return title;
}

// The mapped top-level windows whose title contains `title`, topmost first.
std::vector<unsigned long> find_windows(Display* display, const std::string& title) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return {};
  std::vector<unsigned long> found;
  // XQueryTree lists children from bottom to top of the stacking order, so walking from the end
  // yields topmost first.
  for (unsigned int i = count; i-- > 0;) {
    XWindowAttributes attributes;
    // Skips unmapped windows, and windows destroyed since the query, whose attribute request fails
    // quietly through ignore_x_error.
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    if (window_title(display, children[i]).find(title) != std::string::npos) found.push_back(children[i]);
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

std::unique_ptr<XSession> XSession::start() {
  core::ProcessCommand command;
  // -noreset: by default the server resets whenever its last client disconnects, and a client
  // connecting during that reset is dropped; a test opens and closes many short connections.
  command.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
  command.stderr_mode = core::OutputMode::DISCARD;
  std::unique_ptr<core::ChildProcess> server;
  try {
    server = std::make_unique<core::ChildProcess>(command);
  } catch (const std::exception&) {
    return nullptr;
  }
  // With -displayfd 1 the server picks a free number and writes it as a line on its output, e.g.
  // "99", which becomes ":99"; no line within 10 s means no session.
  const auto number = server->read_line(10s);
  if (!number || number->empty()) return nullptr;
  const std::string display = ":" + *number;
  // The server answers connections once it has written its number; make sure before handing it out.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // The constructor is private, so the session is built with new here rather than make_unique.
    if (Connection(display).display) return std::unique_ptr<XSession>(new XSession(std::move(server), display));
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

XSession::~XSession() {
  if (server_) server_->terminate(5s);
}

std::vector<unsigned long> XSession::wait_windows(const std::string& title, std::size_t count,
                                                 std::chrono::milliseconds wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  Connection connection(display_);
  if (!connection.display) return {};
  while (true) {
    auto windows = find_windows(connection.display, title);
    // With a zero wait (has_window), the deadline has already passed after the first look, so
    // exactly one search is made and answered as it is.
    if (windows.size() >= count || std::chrono::steady_clock::now() >= deadline) return windows;
    std::this_thread::sleep_for(100ms);
  }
}

std::optional<unsigned long> XSession::wait_window(const std::string& title, std::chrono::milliseconds wait) const {
  const auto windows = wait_windows(title, 1, wait);
  if (windows.empty()) return std::nullopt;
  return windows.front();
}

bool XSession::request_close(unsigned long window) const {
  Connection connection(display_);
  if (!connection.display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(connection.display, "WM_PROTOCOLS", False);
  // Format 32 makes the server read data.l as five 32-bit values: the WM_DELETE_WINDOW atom, then
  // the time stamp.
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(connection.display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(connection.display, window, False, NoEventMask, &event) != 0;
  // Flushes the queued event to the server before the connection closes at scope end; a nonzero
  // `sent` only means the request was sent, not that the window closed.
  XSync(connection.display, False);
  return sent;
}

bool XSession::xdotool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  // DISPLAY points xdotool at this server rather than at any display of the test's own
  // environment.
  return run_program(argv, {{"DISPLAY", display_}}).exit_code == 0;
}

bool XSession::press_keys(unsigned long window, const std::string& keys) const {
  // --sync waits until the window actually has focus before the keys are sent, 50 ms apart.
  return xdotool({"windowfocus", "--sync", std::to_string(window)}) && xdotool({"key", "--delay", "50", keys});
}

bool XSession::type_text(unsigned long window, const std::string& text) const {
  return xdotool({"windowfocus", "--sync", std::to_string(window)}) && xdotool({"type", "--delay", "20", text});
}

bool XSession::save_screenshot(const std::filesystem::path& png) const {
  Connection connection(display_);
  if (!connection.display) return false;
  Display* display = connection.display;
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  const int width = attributes.width, height = attributes.height;
  XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) return false;
  // Three bytes per pixel, row after row; the 1280×800 screen takes 3,072,000 bytes.
  std::vector<png_byte> rows(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      png_byte* out = &rows[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3];
      // The shifts fit the 24-bit layout start() asks for: pixel 0x336699 gives red 0x33, green
      // 0x66 and blue 0x99.
      out[0] = static_cast<png_byte>((pixel & image->red_mask) >> 16);
      out[1] = static_cast<png_byte>((pixel & image->green_mask) >> 8);
      out[2] = static_cast<png_byte>(pixel & image->blue_mask);
    }
  }
  XDestroyImage(image);

  std::FILE* file = std::fopen(png.c_str(), "wb");
  if (!file) return false;
  png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = writer ? png_create_info_struct(writer) : nullptr;
  volatile bool written = false;  // set after setjmp, read after a longjmp
  // On an error libpng jumps back to this setjmp with a nonzero result, skipping the remaining
  // writes, so `written` stays false while the cleanup below still runs.
  if (info && setjmp(png_jmpbuf(writer)) == 0) {
    png_init_io(writer, file);
    png_set_IHDR(writer, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(writer, info);
    for (int y = 0; y < height; ++y) png_write_row(writer, &rows[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 3]);
    png_write_end(writer, nullptr);
    written = true;
  }
  png_destroy_write_struct(&writer, &info);
  std::fclose(file);
  return written;
}

}  // namespace corvane::testing
