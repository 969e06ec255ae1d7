#pragma once
// The front end's live driver: "frame_located" per frame in flight order,
// once the next one is tracked and the GPS seen so far tells the scale (the
// first frames of a flight are held until then, or until maxHeld of them
// wait, and all are handed on by finish). A window of recent frames is
// adjusted with the settled ones fixed. The held frames are adjusted
// together with their records into the local frame; from there on the
// window's anchor keeps the window's frame on the records of the frames
// that settle, and each frame is handed on as the window holds it.

#include "sfm/front_end.h"
#include "sfm/window_anchor.h"

namespace sfm {

class LiveFrontEnd : public FrontEnd {
public:
    using FrontEnd::FrontEnd;

    bool trackFrame(const std::shared_ptr<fw::MapFrame>& frame) override;
    void finish() override;

private:
    // Matches a new frame with the window's frames beside it on other strips.
    void matchAcrossStrips(Frame& frame);
    // A frame whose next one was tracked keeps its pose in the window;
    // once released, the anchor's correction moves the whole window.
    void settle(Frame& frame);
    // What a frame tells the anchor.
    WindowAnchor::Sample anchorSample(const Frame& frame) const;
    // Moves every frame and point of the window.
    void correctWindow(const WindowCorrection& correction);
    // Adjusts the held frames together and starts handing frames on.
    void release();
    // "frame_located" for every settled frame not yet handed on, in order.
    void handOnSettled();

    // Until the release: the scale and offset that take the window's frame
    // (held by the settled frames) to the GPS, fitted to every frame settled.
    GpsFit gpsFit_;
    bool released_ = false;
    // From the release on: the window's frame against the local one.
    WindowAnchor anchor_;
};

}  // namespace sfm
