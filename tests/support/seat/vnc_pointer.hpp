// A mouse on a headless wlroots desktop: the pointer of wayvnc, whose virtual pointer is the
// seat's pointer device there, moved and pressed over its VNC connection on 127.0.0.1. Its moves
// and buttons take the compositor's own input path, as a mouse's do; sway's `seat … cursor`
// commands do not: a move made with them while a button is held reaches no surface (sway 1.7 only
// re-checks what lies under the pointer, which a held button leaves as it was).
#pragma once

#include <memory>

namespace pimu::test {

class VncPointer {
public:
    // Connects to the VNC server on 127.0.0.1:`port`; throws with the reason when it cannot.
    explicit VncPointer(int port);
    ~VncPointer();
    VncPointer(const VncPointer&) = delete;
    VncPointer& operator=(const VncPointer&) = delete;

    // Each returns once the event is on its way; the server takes them in order.
    void move(int x, int y);
    void press();  // the primary button, where the pointer is
    void release();

private:
    void send();
    struct Client;
    std::unique_ptr<Client> m_client;
    int m_x = 0, m_y = 0;
    int m_buttons = 0;
};

}  // namespace pimu::test
