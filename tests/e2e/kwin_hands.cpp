// The user's hands and eyes on a KWin desktop, run inside the session as a client of its own:
// input through KWin's fake-input Wayland protocol and pixels through KWin's ScreenShot2 D-Bus
// service. KWin grants both only to programs whose desktop file asks for them
// (X-KDE-Wayland-Interfaces, X-KDE-DBUS-Restricted-Interfaces), as it does for KDE's own tools;
// the test's session writes that file.
//   pimu_kwin_hands hold                the seat's pointer and keyboard, until it is ended
//   pimu_kwin_hands move X Y            the pointer to (X, Y)
//   pimu_kwin_hands click X Y           the pointer to (X, Y) and a left click there
//   pimu_kwin_hands keys CODE...        the keys (evdev codes) pressed in turn, released in reverse
//   pimu_kwin_hands capture X Y W H     the area's pixels to standard output as a binary PPM
//   pimu_kwin_hands screenshot FILE     the whole 1920x1080 screen as a PNG file
// It exits 0 once KWin has taken the input or sent the pixels, else 1 with the reason on stderr.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

namespace {

constexpr std::uint32_t left_button = 0x110;  // BTN_LEFT
constexpr std::uint32_t pressed = 1, released = 0;
// The test sessions' screen.
constexpr int screen_width = 1920, screen_height = 1080;

struct Globals {
    org_kde_kwin_fake_input* input = nullptr;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
    if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
        static_cast<Globals*>(data)->input = static_cast<org_kde_kwin_fake_input*>(
            wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
}

void on_global_remove(void*, wl_registry*, std::uint32_t) {}

constexpr wl_registry_listener registry_listener{on_global, on_global_remove};

int fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
}

// Sends what `act` asks through fake input, and waits until KWin has handled it. Holding, the
// device then stays until the program is ended: KWin gives its seat a pointer and a keyboard only
// while a fake-input device exists (the virtual backend has none of its own), and a client binds
// them only once the seat has them, so a device kept for the whole session makes them last from
// one command to the next.
template <typename Act>
int with_fake_input(Act act, bool hold = false) {
    wl_display* display = wl_display_connect(nullptr);
    if (!display)
        return fail("no Wayland display");
    Globals globals;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &globals);
    wl_display_roundtrip(display);
    if (!globals.input) {
        wl_display_disconnect(display);
        return fail("KWin offers this program no org_kde_kwin_fake_input (version 4)");
    }
    org_kde_kwin_fake_input_authenticate(globals.input, "Pimu's tests", "to act as the user");
    act(globals.input);
    const bool done = wl_display_roundtrip(display) >= 0;
    if (done && hold) {
        std::printf("holding\n");
        std::fflush(stdout);
        while (wl_display_dispatch(display) >= 0) {
        }
    }
    org_kde_kwin_fake_input_destroy(globals.input);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return done ? 0 : fail("KWin closed the connection");
}

void move(org_kde_kwin_fake_input* input, int x, int y) {
    org_kde_kwin_fake_input_pointer_motion_absolute(input, wl_fixed_from_int(x), wl_fixed_from_int(y));
}

struct Pixels {
    guint32 width = 0, height = 0;
    std::vector<unsigned char> rgb;  // row by row from the top, three bytes a pixel
    std::string error;
};

// The area as KWin's ScreenShot2 sends it: its size, row length and QImage format in the answer,
// then the pixels through the pipe handed to it.
Pixels capture(int x, int y, int width, int height) {
    Pixels out;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus)
        return {.error = error->message};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {.error = "no pipe"};
    GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);  // the list owns the writing end
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "include-cursor", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&options, "{sv}", "native-resolution", g_variant_new_boolean(TRUE));
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2", "CaptureArea",
        g_variant_new("(iiuua{sv}h)", x, y, static_cast<guint32>(width), static_cast<guint32>(height), &options, 0),
        G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 60000, list, nullptr, nullptr, &error);
    g_object_unref(list);
    if (!reply) {
        ::close(fds[0]);
        return {.error = error->message};
    }
    GVariant* results = g_variant_get_child_value(reply, 0);
    guint32 stride = 0, format = 0;
    g_variant_lookup(results, "width", "u", &out.width);
    g_variant_lookup(results, "height", "u", &out.height);
    g_variant_lookup(results, "stride", "u", &stride);
    g_variant_lookup(results, "format", "u", &format);
    g_variant_unref(results);
    g_variant_unref(reply);
    std::vector<unsigned char> data;
    unsigned char chunk[65536];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;)
        data.insert(data.end(), chunk, chunk + n);
    ::close(fds[0]);
    // QImage's 32-bit formats (RGB32, ARGB32, ARGB32_Premultiplied) keep a pixel as 0xAARRGGBB.
    if (format < 4 || format > 6)
        return {.error = "KWin sent its pixels in QImage format " + std::to_string(format)};
    if (out.width == 0 || out.height == 0 || stride < out.width * 4 || data.size() < std::size_t{stride} * out.height)
        return {.error = "KWin sent " + std::to_string(data.size()) + " bytes for " + std::to_string(out.width) + "x" +
                         std::to_string(out.height)};
    out.rgb.reserve(std::size_t{out.width} * out.height * 3);
    for (guint32 row = 0; row < out.height; ++row)
        for (guint32 column = 0; column < out.width; ++column) {
            std::uint32_t pixel = 0;
            std::memcpy(&pixel, &data[std::size_t{row} * stride + column * 4], 4);
            out.rgb.insert(out.rgb.end(), {static_cast<unsigned char>(pixel >> 16),
                                           static_cast<unsigned char>(pixel >> 8), static_cast<unsigned char>(pixel)});
        }
    return out;
}

int print_ppm(const Pixels& pixels) {
    if (!pixels.error.empty())
        return fail(pixels.error);
    std::printf("P6\n%u %u\n255\n", pixels.width, pixels.height);
    std::fwrite(pixels.rgb.data(), 1, pixels.rgb.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int save_png(const Pixels& pixels, const char* file) {
    if (!pixels.error.empty())
        return fail(pixels.error);
    GdkPixbuf* picture =
        gdk_pixbuf_new_from_data(pixels.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, static_cast<int>(pixels.width),
                                 static_cast<int>(pixels.height), static_cast<int>(pixels.width * 3), nullptr, nullptr);
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(picture, file, "png", &error, nullptr);
    g_object_unref(picture);
    return saved ? 0 : fail(error->message);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string what = args.empty() ? "" : args[0];
    std::vector<int> numbers;
    for (std::size_t i = 1; i < args.size() && what != "screenshot"; ++i)
        numbers.push_back(std::stoi(args[i]));
    if (what == "hold" && numbers.empty())
        return with_fake_input([](auto*) {}, true);
    if (what == "move" && numbers.size() == 2)
        return with_fake_input([&](auto* input) { move(input, numbers[0], numbers[1]); });
    if (what == "click" && numbers.size() == 2)
        return with_fake_input([&](auto* input) {
            move(input, numbers[0], numbers[1]);
            org_kde_kwin_fake_input_button(input, left_button, pressed);
            org_kde_kwin_fake_input_button(input, left_button, released);
        });
    if (what == "keys" && !numbers.empty())
        return with_fake_input([&](auto* input) {
            for (int code : numbers)
                org_kde_kwin_fake_input_keyboard_key(input, static_cast<std::uint32_t>(code), pressed);
            for (auto it = numbers.rbegin(); it != numbers.rend(); ++it)
                org_kde_kwin_fake_input_keyboard_key(input, static_cast<std::uint32_t>(*it), released);
        });
    if (what == "capture" && numbers.size() == 4)
        return print_ppm(capture(numbers[0], numbers[1], numbers[2], numbers[3]));
    if (what == "screenshot" && args.size() == 2)
        return save_png(capture(0, 0, screen_width, screen_height), args[1].c_str());
    return fail(
        "usage: pimu_kwin_hands hold | move X Y | click X Y | keys CODE... | capture X Y W H | screenshot FILE");
}
