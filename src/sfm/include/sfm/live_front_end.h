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
    // The rotation a frame starts from as it joins the window: its
    // gimbal's, with the heading its images give where the record's is far
    // off that of every frame it is matched with; without a gimbal, looking
    // down along the flight.
    void startRotation(Frame& frame, Frame* previous);
    // The pair of the frame at index with the latest frame it was matched
    // with, that frame in partner; null without one.
    const PairMatch* latestPairOf(int index, const Frame*& partner) const;
    // The latest of a frame's neighbours before it in flight order; null without one.
    Frame* previousOf(const Frame& frame);
    // The centre a frame starts from once its record is judged.
    void startCentre(Frame& frame, Frame* previous);
    // Frames whose records were judged (the verdicts, in flight order) join
    // the window one by one: matched across the strips, adjusted, and the
    // frames before each settled.
    void takeDecided(const std::vector<RecordJudge::Verdict>& verdicts);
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
    // The latest frame that joined the window (those after it wait for their records' verdicts).
    int lastTaken_ = -1;
    // From the release on: the window's frame against the local one.
    WindowAnchor anchor_;
};

}  // namespace sfm
