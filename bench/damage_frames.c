// Frames that reach an X window: `damage_frames WINDOW [SECONDS]` watches the window (and its
// children) with the X Damage extension for SECONDS, or without them until its standard input
// closes, then prints how many frames changed its pixels, the time between them and the area they
// covered. One frame's paint arrives as a burst of requests: the damage within 2 ms of the last is
// counted as the same frame.
// Built by bench/island_cost.py and bench/pet_desktop.sh:
//   cc -O2 -o damage_frames damage_frames.c -lXdamage -lXfixes -lX11
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int by_value(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: damage_frames WINDOW [SECONDS]\n");
        return 2;
    }
    Display* dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "no display\n");
        return 1;
    }
    int event_base = 0, error_base = 0;
    if (!XDamageQueryExtension(dpy, &event_base, &error_base)) {
        fprintf(stderr, "no Damage extension\n");
        return 1;
    }
    Window window = (Window)strtoul(argv[1], NULL, 0);
    double seconds = argc > 2 ? atof(argv[2]) : 1e9;
    Damage damage = XDamageCreate(dpy, window, XDamageReportRawRectangles);
    XSync(dpy, False);

    size_t cap = 4096, frames = 0;
    double* starts = malloc(cap * sizeof *starts);
    double area = 0, last = -1e9;
    double begin = now_ms(), end = begin + seconds * 1e3;
    int watch_input = argc <= 2, input_open = 1;
    for (double t = now_ms(); t < end && input_open; t = now_ms()) {
        if (!XPending(dpy)) {
            struct pollfd p[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {0, POLLIN, 0}};
            double left = end - t < 1e6 ? end - t : 1e6;
            poll(p, watch_input ? 2 : 1, (int)left + 1);
            char buf[64];
            if ((p[1].revents & (POLLIN | POLLHUP)) && read(0, buf, sizeof buf) <= 0)
                input_open = 0;
            continue;
        }
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type != event_base + XDamageNotify)
            continue;
        XDamageNotifyEvent* d = (XDamageNotifyEvent*)&e;
        area += (double)d->area.width * d->area.height;
        if (t - last >= 2) {
            if (frames == cap)
                starts = realloc(starts, (cap *= 2) * sizeof *starts);
            starts[frames++] = t;
        }
        last = t;
    }
    printf("frames %zu in %.1f s, %.0f pixels a frame", frames, (now_ms() - begin) / 1e3, frames ? area / frames : 0);
    if (frames > 2) {
        size_t n = frames - 1;
        double* gaps = malloc(n * sizeof *gaps);
        for (size_t i = 0; i < n; i++)
            gaps[i] = starts[i + 1] - starts[i];
        qsort(gaps, n, sizeof *gaps, by_value);
        printf("; between frames, ms: median %.1f, 90th %.1f, 99th %.1f, longest %.1f", gaps[n / 2], gaps[n * 9 / 10],
               gaps[n * 99 / 100], gaps[n - 1]);
        free(gaps);
    }
    printf("\n");
    free(starts);
    XDamageDestroy(dpy, damage);
    XCloseDisplay(dpy);
    return 0;
}
