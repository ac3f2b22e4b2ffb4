#include "support/seat/vnc_pointer.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <rfb/rfbclient.h>

namespace pimu::test {

namespace {

// The client's chatter stays out of the test's output; failures come back as values.
void quiet(const char*, ...) {}

}  // namespace

struct VncPointer::Client {
    rfbClient* rfb = nullptr;
    ~Client() {
        if (!rfb)
            return;
        std::free(rfb->frameBuffer);  // the client's cleanup leaves it
        rfbClientCleanup(rfb);
    }
};

VncPointer::VncPointer(int port) : m_client(std::make_unique<Client>()) {
    m_client->rfb = rfbGetClient(8, 3, 4);
    if (!m_client->rfb)
        throw std::runtime_error("no VNC client");
    auto* rfb = m_client->rfb;
    rfb->serverHost = strdup("127.0.0.1");
    rfb->serverPort = port;
    // Only the pointer is wanted: the first picture the client asks for is one pixel.
    rfb->updateRect = {0, 0, 1, 1};
    rfbClientLog = rfbClientErr = quiet;
    // rfbInitClient frees the client when it fails.
    if (!rfbInitClient(rfb, nullptr, nullptr)) {
        m_client->rfb = nullptr;
        throw std::runtime_error("cannot connect to the VNC server on port " + std::to_string(port));
    }
}

VncPointer::~VncPointer() {
    if (m_buttons)
        release();
}

void VncPointer::move(int x, int y) {
    m_x = x;
    m_y = y;
    send();
}

void VncPointer::press() {
    m_buttons |= rfbButton1Mask;
    send();
}

void VncPointer::release() {
    m_buttons &= ~rfbButton1Mask;
    send();
}

void VncPointer::send() {
    if (!SendPointerEvent(m_client->rfb, m_x, m_y, m_buttons))
        throw std::runtime_error("the VNC server took no pointer event");
}

}  // namespace pimu::test
