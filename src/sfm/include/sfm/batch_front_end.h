#pragma once
// The front end's file-dataset driver: every frame is matched with its
// recent neighbours as it comes; at finish the recorded headings that the
// images contradict give way, every record is judged against the images,
// and a position they contradict is dropped; the strips' overlaps are
// matched, the block is adjusted as a whole and one "map_located" carries
// every frame.

#include "sfm/front_end.h"

namespace sfm {

class BatchFrontEnd : public FrontEnd {
public:
    using FrontEnd::FrontEnd;

    bool trackFrame(const std::shared_ptr<fw::MapFrame>& frame) override;
    void finish() override;

private:
    // The relief that a camera's frames see: the median relative departure
    // of their points from a plane, in depth.
    double reliefOf(int camera) const;
    void initialRotations();
    // Recorded attitudes that the images contradict give way to them.
    void checkRecordedHeadings();
    void matchAcrossStrips();
    // The pairs whose step was off records that the judging then kept are
    // twins of the view: the tracks are joined again without them.
    void leaveOutTwins();
    // Intrinsics refined this far from the record's moved the rays that
    // the pairs were verified on: their matches are found again on the
    // refined cameras' rays. False when none moved as far.
    bool matchAgain();

    // What the block was with the recorded lens: its frames' poses, rays and
    // pairs, the cameras, the tracks and the pair matches.
    struct Held {
        std::map<int, BlockFrame> poses;
        std::map<int, std::vector<cv::Point2f>> rays;
        std::map<int, std::vector<int>> pairedWith;
        std::vector<BlockCamera> cameras;
        FeatureTracks tracks;
        std::map<std::pair<int, int>, PairMatch> pairs;
    };
    Held hold() const;
    void restore(Held held);
};

}  // namespace sfm
