// What one frame of the peeking compact bar costs, drawn the two ways the window could draw it
// (bench/bar_raster.sh starts an X server for it), and whether both give the same pixels:
//   X server  the window's way: cairo hands the pets' shapes to the X server as trapezoids and
//             gradients, which the server rasterises into the window's ARGB buffer;
//   image     the pets drawn by cairo into a client-side image, then only the pets' boxes put to
//             the X server, which copies them.
// The bar is the fresh HOME's peeking bar (its island pet and four mini pets in the "working"
// state), stepped at the idle frame rate the window keeps for it. For each way: the back end's CPU
// per frame (its thread's own clock) and the X server's (its ticks over all frames, from
// /proc/$XSERVER_PID). Then both ways draw the same frames and the pixels that differ are counted.
// With --dump FILE it only writes the window's frames to FILE, for a comparison of two builds' pixels.
// With --pet STATE OUTFIT the island pet is in that state and wears that outfit (a fresh HOME's bar
// in December: idle santa).
// Usage: gtk_bar_raster_bench [frames, default 300] [--dump FILE] [--pet STATE OUTFIT]
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "pet/compact_bar.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <cairo.h>

namespace {

using pimu::platform::BarPet;
using pimu::platform::CompactBar;

constexpr int width = 720, height = 80;
constexpr double frame_s = 0.1;

// The island pet's state and outfit (--pet).
std::string pet_state = "working", pet_outfit = "none";

CompactBar peeking_bar() {
    CompactBar bar;
    bar.island = {216, 0, 288, 32};
    bar.radius = 14;
    bar.pet = BarPet{.x = 256, .y = 16, .size = 20, .state = pet_state, .outfit = pet_outfit};
    // Two by two at the bar's right, each in its pill's colour.
    struct Mini {
        double x, y;
        pimu::platform::BarColor color;
    };
    for (const Mini& m : {Mini{441.5, 8.5, {0.23, 0.62, 1}}, Mini{457.5, 8.5, {0.55, 0.36, 0.97}},
                          Mini{441.5, 24.5, {0.2, 0.83, 0.6}}, Mini{457.5, 24.5, {0.96, 0.65, 0.14}}})
        bar.minis.push_back(BarPet{.x = m.x, .y = m.y, .size = 13, .state = "working", .color = m.color});
    return bar;
}

// The boxes a frame repaints, as the window computes them: each pet's box (the island pet's reaches
// 40 points higher for its particles) with a margin of two pixels.
std::vector<cairo_rectangle_int_t> pet_boxes(const CompactBar& bar) {
    std::vector<cairo_rectangle_int_t> boxes;
    auto add = [&](const BarPet& p, double above) {
        double box = p.size / 0.6;
        int x0 = int(p.x - box / 2 - 2), y0 = std::max(0, int(p.y - box / 2 - above - 2));
        boxes.push_back({x0, y0, int(p.x + box / 2 + 3) - x0, int(p.y + box / 2 + 3) - y0});
    };
    add(*bar.pet, 40);
    for (const auto& m : bar.minis)
        add(m, 0);
    return boxes;
}

void clip_to(cairo_t* cr, const std::vector<cairo_rectangle_int_t>& boxes) {
    for (const auto& b : boxes)
        cairo_rectangle(cr, b.x, b.y, b.width, b.height);
    cairo_clip(cr);
}

// The window's paint of a frame: the boxes cleared, then the bar drawn over them.
void paint_frame(cairo_surface_t* target, const pimu::platform::BarPainter& painter,
                 const std::vector<cairo_rectangle_int_t>& boxes) {
    cairo_t* cr = cairo_create(target);
    clip_to(cr, boxes);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    painter.paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target);
}

void put_boxes(cairo_surface_t* from, cairo_surface_t* to, const std::vector<cairo_rectangle_int_t>& boxes) {
    cairo_t* cr = cairo_create(to);
    clip_to(cr, boxes);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, from, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(to);
}

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

long server_ticks(const char* pid) {
    if (!pid)
        return 0;
    std::ifstream f(std::string("/proc/") + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 0; i < 13 && rest >> field; ++i) {
        if (i == 11)
            utime = std::stol(field);
        if (i == 12)
            stime = std::stol(field);
    }
    return utime + stime;
}

struct Target {
    Display* dpy;
    Pixmap pixmap;
    cairo_surface_t* surface;
};

Target argb_pixmap(Display* dpy) {
    XVisualInfo info{};
    if (!XMatchVisualInfo(dpy, DefaultScreen(dpy), 32, TrueColor, &info)) {
        std::fprintf(stderr, "the X server has no 32-bit visual\n");
        std::exit(1);
    }
    Pixmap pixmap = XCreatePixmap(dpy, DefaultRootWindow(dpy), width, height, 32);
    return {dpy, pixmap, cairo_xlib_surface_create(dpy, pixmap, info.visual, width, height)};
}

// The pets on a clock of their own that moves with the frames and one seed: every run, of any
// build, draws the same frames.
struct Pets {
    double now_ms = 0;
    std::unique_ptr<pimu::platform::BarPainter> painter =
        pimu::pet::make_bar_painter({.now = [this] { return now_ms; }, .seed = 7});
    CompactBar bar = peeking_bar();
    Pets() { painter->set_bar(bar); }
    void step() {
        now_ms += frame_s * 1e3;
        painter->step(frame_s);
    }
};

// Both ways, `frames` frames each from the same start: back end ms and X server ms per frame.
void cost(Target& x, int frames, bool client_side) {
    const char* server = std::getenv("XSERVER_PID");
    Pets pets;
    auto boxes = pet_boxes(pets.bar);
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    XSync(x.dpy, False);
    long ticks0 = server_ticks(server);
    double cpu0 = thread_cpu_ms();
    for (int i = 0; i < frames; ++i) {
        pets.step();
        if (client_side) {
            paint_frame(image, *pets.painter, boxes);
            put_boxes(image, x.surface, boxes);
        } else {
            paint_frame(x.surface, *pets.painter, boxes);
        }
        // The frame is on the screen once the server has done it.
        XSync(x.dpy, False);
    }
    double cpu = thread_cpu_ms() - cpu0;
    long ticks = server_ticks(server) - ticks0;
    std::printf("  %-9s back end %6.3f ms a frame, X server %6.3f ms a frame (%d frames)\n",
                client_side ? "image" : "X server", cpu / frames,
                server ? 1e3 * double(ticks) / double(sysconf(_SC_CLK_TCK)) / frames : 0.0, frames);
    cairo_surface_destroy(image);
}

// The same frames both ways: how many pixels differ, and by how much at most.
void compare(Target& x, int frames) {
    Pets pets;
    std::vector<cairo_rectangle_int_t> all{{0, 0, width, height}};
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_surface_t* back = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    long differing = 0, drawn = 0;
    int worst = 0;
    for (int i = 0; i < frames; ++i) {
        pets.step();
        paint_frame(image, *pets.painter, all);
        paint_frame(x.surface, *pets.painter, all);
        put_boxes(x.surface, back, all);
        const auto* a = cairo_image_surface_get_data(image);
        const auto* b = cairo_image_surface_get_data(back);
        int stride = cairo_image_surface_get_stride(image);
        for (int y = 0; y < height; ++y) {
            for (int px = 0; px < width; ++px) {
                const auto* p = a + y * stride + px * 4;
                const auto* q = b + y * stride + px * 4;
                int d = 0;
                for (int c = 0; c < 4; ++c)
                    d = std::max(d, std::abs(int(p[c]) - int(q[c])));
                drawn += p[3] != 0 || q[3] != 0;
                differing += d != 0;
                worst = std::max(worst, d);
            }
        }
    }
    std::printf("  pixels: %ld of %ld drawn differ between the two ways (%.2f %%), by up to %d of 255 levels\n",
                differing, drawn, drawn ? 100.0 * double(differing) / double(drawn) : 0.0, worst);
    cairo_surface_destroy(image);
    cairo_surface_destroy(back);
}

// The window's way, frame by frame, into `path`: two builds' files are the same when they draw the
// same pixels.
void dump(Target& x, int frames, const char* path) {
    Pets pets;
    std::vector<cairo_rectangle_int_t> all{{0, 0, width, height}};
    cairo_surface_t* back = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < frames; ++i) {
        pets.step();
        paint_frame(x.surface, *pets.painter, all);
        put_boxes(x.surface, back, all);
        out.write(reinterpret_cast<const char*>(cairo_image_surface_get_data(back)),
                  std::streamsize(cairo_image_surface_get_stride(back)) * height);
    }
    cairo_surface_destroy(back);
}

}  // namespace

int main(int argc, char** argv) {
    int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    const char* dump_to = nullptr;
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--dump" && i + 1 < argc)
            dump_to = argv[++i];
        else if (std::string(argv[i]) == "--pet" && i + 2 < argc) {
            pet_state = argv[++i];
            pet_outfit = argv[++i];
        }
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    Target x = argb_pixmap(dpy);
    if (dump_to) {
        dump(x, frames, dump_to);
        return 0;
    }
    std::printf("the peeking bar, one frame every %.0f ms of its time:\n", frame_s * 1e3);
    for (int round = 0; round < 2; ++round) {
        cost(x, frames, false);
        cost(x, frames, true);
    }
    compare(x, std::min(frames, 50));
    cairo_surface_destroy(x.surface);
    XFreePixmap(dpy, x.pixmap);
    XCloseDisplay(dpy);
    return 0;
}
