#pragma once
// The front end: locates frames from their images, with the recorded GPS
// position and gimbal attitude as priors. SIFT keypoints of each frame are
// matched with its recent neighbours in flight order (and, for a file
// dataset, with the frames of other strips whose footprints overlap),
// verified by the essential matrix, joined into tracks and bundle adjusted
// in a local east-north-up frame. Frames handed on carry the adjusted pose
// (earth-centred), the refined camera and the adjusted points.

#include "sfm/block_adjuster.h"
#include "sfm/feature_matcher.h"
#include "sfm/feature_tracks.h"
#include "sfm/image_features.h"
#include "sfm/record_judge.h"
#include "sfm/record_priors.h"
#include "sfm/slam.h"
#include "sfm/tangent_frame.h"
#include "pt/point.h"
#include "zel/node.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fw {
class CameraImpl;
class MapFrame;
}  // namespace fw

namespace sfm {

struct FrontEndSettings {
    bool live = false;
    // "globalsfm.intrinsic_refinement": ADJUST_ALL refines focal length,
    // principal point and the first two radial terms; NONE keeps them.
    bool refineIntrinsics = false;
    int neighbours = 3;   // earlier frames in flight order each frame is matched with
    int window = 8;       // live: frames kept for matching and adjustment
    // Live: at the start of a flight frames are held until the GPS seen so
    // far tells the scale to 1 / 300, at most this many.
    int maxHeld = 60;
    int crossStripPartners = 3;  // most partners per frame in other strips (live: within the window)
    int threads = 4;      // of the adjustment
    FeatureSettings features;
    MatchSettings matching;
    AdjustSettings adjustment;

    // From the front end's configuration object; false, with settings at
    // their defaults, when the text is not a JSON object.
    static bool fromConfig(const std::string& config, FrontEndSettings& settings);
};

// The shared core of the front end: frames, cameras, tracks, matching and
// the adjustment. Its two drivers, BatchFrontEnd (a file dataset) and
// LiveFrontEnd (a live dataset), decide when frames are adjusted and handed
// on; createSfmInstance picks one by the configuration's "live".
class FrontEnd : public fw::SLAM, public zel::Node {
public:
    FrontEnd(const FrontEndSettings& settings, zel::Chain* owner);
    // The job's end: counts the records' deviations below 0.
    ~FrontEnd() override;

    void setFrameCount(int32_t count) override;

protected:
    struct Frame {
    int index = 0;
    uint64_t id = 0;
    double timestamp = 0.0;
    std::string path, label;
    std::vector<double> gps;
    ImageFeatures features;
    BlockFrame block;          // current estimate and priors, local frame
    bool hasGps = true;        // the record's position is a prior
    bool gimbal = false;       // the record's attitude is used
    double tiltSigma = 0.0;    // radians, of the record's pitch and roll
    bool rotationSet = false;  // from the gimbal or a matched neighbour
    bool matched = false;
    bool settled = false;  // live: its pose in the window stays
    bool published = false;
    std::vector<int> pairedWith;  // the earlier frames of its pairs, in the order they were joined
    // Where the images alone place the frame (local frame), when they do.
    bool placed = false;
    cv::Vec3d imageCentre{0, 0, 0};
    // Placed by them too loosely to place other frames, and without a
    // record: live, it stays free in the window until the frames after it
    // that it is matched with have joined, so that it follows them rather
    // than holding them.
    bool loose = false;
};

    // Locates the input, keeps it and matches it with its recent neighbours
    // in flight order (previous: the latest of them); null when it cannot be
    // located (the progress then advances).
    Frame* addFrame(const std::shared_ptr<fw::MapFrame>& input, Frame*& previous);
    std::unique_ptr<Frame> locate(const std::shared_ptr<fw::MapFrame>& frame);
    // False, with the ERROR line that names the frame, where its view repeats
    // and neither its images nor its record can tell one repeat from the next.
    bool placeable(fw::MapFrame& input, const Frame& f);
    int cameraFor(const std::shared_ptr<fw::CameraImpl>& camera);
    // Verified matches with an earlier frame, both records judged and kept,
    // join the tracks; true when enough were found. A pair whose step is off
    // the records' and that does not hold where they place the frames is a
    // twin of the view, and stays out.
    bool matchWith(Frame& frame, Frame& earlier);
    // How far the images' own match of a pair is off its records: its turn
    // about the viewing axis and its step's direction (degrees), its depth
    // (the factor).
    struct Disagreement {
        double turn = 0.0, step = 0.0, depth = 1.0;
    };
    // A pair as it was found: the images' own matches, or, where those
    // disagree with the frames' records (or find none), the matches where
    // the records place the frames, if the images hold them too.
    struct FoundPair {
        bool found = false;
        PairMatch match;
        bool onRecords = false;  // matched where the records place the frames
        bool disagreed = false;  // the images' own match disagreed with the records, by this much:
        Disagreement off;
        // The images tell the pair's step, and its direction is off the
        // records' (not frames that they hold together, nor only a depth).
        bool stepOff = false;
        // Metres from the earlier frame to its matches' ground (the median),
        // where the records tell the pair and it agrees with them; else 0.
        double height = 0.0;
        // The images' own match, its step off the records', and not held
        // where they place the frames: a twin of the view, unless a record
        // is wrong.
        bool twin() const { return found && disagreed && !onRecords && stepOff; }
    };
    // The verified matches of two frames, touching nothing else (safe side by side).
    FoundPair pairOf(const Frame& frame, const Frame& earlier) const;
    // Whether both frames' records have a position and an attitude.
    bool recordsTellPair(const Frame& frame, const Frame& earlier) const;
    // How far a pair lies from what its frames' records tell: its turn about
    // the viewing axis, its step's direction through either frame's heading
    // (radians, beyond the records' own accuracy; 0 where they cannot tell
    // a step), and its matches' depth against the one most candidates share
    // on the records' epipolar lines (expectedDepth; the factor, 1 where
    // either is unknown).
    struct OffRecords {
        double turn = 0.0, step = 0.0, depth = 1.0;
        double height = 0.0;      // the matches' depth in metres, by the records' step; 0 where untold
        double depthSlack = 1.0;  // how much the records' step length may stretch the depth
        // The pair's pose with the viewing directions held (x2 = rotation x1 + t, t along direction).
        cv::Matx33d rotation = cv::Matx33d::eye();
        cv::Vec3d direction{0, 0, 0};
        double matchDepth = 0.0;  // the matches' median depth on that pose, in baselines; 0 where untold
    };
    // The median depth (metres) of the latest pairs that agreed with their
    // records; 0 until a few have.
    double heightOverGround() const;
    // The focal length of the frame's camera in its keypoints' processing pixels.
    double processingFocal(const Frame& f) const;
    static constexpr size_t kHeightsKept = 25, kHeightsToTell = 3;
    std::deque<double> heights_;
    OffRecords offRecords(const Frame& frame, const Frame& earlier, const PairMatch& match, const PairMatcher& matcher,
                          double expectedDepth) const;
    // A pair found joins the tracks, named where it was matched on its
    // frames' records; true when it joined.
    bool takePair(Frame& frame, Frame& earlier, const FoundPair& pair);
    // A pair's matches join the tracks (live: the judge's, until the frame joins the window).
    void joinPair(Frame& frame, Frame& earlier, const PairMatch& match);
    // The pairs of the frame at index with earlier frames, by the earlier frame.
    std::map<int, const PairMatch*> earlierPairsOf(int index) const;
    // The median depth of the triangulated tracks in the frame that first
    // saw each (the height over the ground); 0 without any.
    double medianTrackDepth();
    // The frames before frame's neighbours whose GPS lies within 0.7 of
    // footprint (metres of ground a frame sees) of its own, nearest first:
    // its partners on another strip.
    std::vector<std::pair<double, Frame*>> framesBeside(const Frame& frame, double footprint);
    // A frame without a usable GPS position (or one that its images
    // contradict) is placed from its pair with a located neighbour.
    void placeFromImages(Frame& frame);
    // The judge's view of a frame.
    RecordJudge::Input judgeInput(int index) const;
    // Takes the judge's verdict on a frame's record: one that its images
    // contradict is named and no longer taken. The frame; null when gone.
    Frame* takeVerdict(const RecordJudge::Verdict& verdict);

    // Whole: every frame free, GPS priors as recorded (a file dataset; a
    // live flight's held frames). Window: live, the settled frames stay as
    // they are and hold the window's frame.
    enum class Adjustment { Whole, Window };
    struct Block {
        std::vector<Frame*> members;
        std::vector<BlockFrame> frames;
        std::vector<BlockTrack> tracks;
        std::vector<int64_t> ids;     // of the tracks
        std::map<int, int> position;  // frame index -> block position
    };
    // Builds the block (triangulating its new tracks), then (solve) solves
    // it and writes the poses and points back, pruning the observations the
    // adjustment dropped.
    // The solve's report; an empty one without it.
    AdjustReport adjust(const std::vector<Frame*>& block, Adjustment kind, bool solve);
    Block buildBlock(const std::vector<Frame*>& block, Adjustment kind);
    AdjustReport solveBlock(Block& block, Adjustment kind);
    void writeBack(const Block& block);

    // The frame as the back end takes it; null, logged, when its pose is not finite.
    std::shared_ptr<fw::MapFrame> handOn(Frame& frame);
    void advanceProgress();
    // Whether the owner can still keep the work, asked as events are
    // reported: at the steps of finish and after every iteration of a whole
    // adjustment. Once not, nothing more is handed on.
    bool ownerGoesOn() const { return !owner_ || owner_->mayGoOn(); }

    const FrontEndSettings settings_;
    zel::Chain* const owner_;
    RecordPriorsReader priors_;  // of this job's frames
    int32_t frameCount_ = -1;
    int32_t tracked_ = 0;
    int nextIndex_ = 0;
    // The last record read with a position (local), and the last steps
    // between such records.
    cv::Vec3d lastRecord_{0, 0, 0};
    bool haveLastRecord_ = false;
    std::deque<double> recordSteps_;
    uint64_t nextPointId_ = 1;
    bool haveTangent_ = false;
    TangentFrame tangent_;
    pt::Point3d lastPosition_;  // of the latest frame located, degrees and metres
    std::map<int, std::unique_ptr<Frame>> frames_;  // by index in flight order
    std::vector<std::vector<double>> cameraRecords_;
    std::vector<BlockCamera> cameras_;
    FeatureTracks tracks_;
    std::map<std::pair<int, int>, PairMatch> pairs_;  // (earlier, later)
    // From a file: the pairs joined as twins (FoundPair::twin) until the
    // records are judged, and how far each was off them.
    std::map<std::pair<int, int>, Disagreement> twins_;
    // The INFO line of a pair the images alone match as a twin of the view,
    // ending with what became of it (its punctuation included).
    static void sayTwin(const Frame& frame, const Frame& earlier, const Disagreement& d, const char* outcome);
    // Live: the GPS positions of the frames that joined the window with their records (they tell the scale).
    struct GpsFit {
        struct Sample {
            cv::Vec3d centre, gps, sigma;
        };
        std::vector<Sample> samples;
        // A sample without a position (a sigma of 0) is left out.
        void add(const cv::Vec3d& centre, const cv::Vec3d& gps, const cv::Vec3d& sigma);
        // Scale and offset: gps = scale * centre + offset, fitted under a
        // robust loss; 1 and 0 while too few frames tell.
        void solve(double& scale, cv::Vec3d& offset) const;
        // Of the centres, weighted: the scale's relative standard deviation is about 1 / sqrt of it.
        double spread() const;
    };
    GpsFit gpsSeen_;
    // Live: the window's frame to the local one (gps = scale * centre + offset).
    double liveScale_ = 1.0;
    cv::Vec3d liveOffset_{0, 0, 0};
    // Live: the tracks of every frame matched, the window's and those that
    // wait for their records' verdicts, which the judge reads.
    FeatureTracks judgeTracks_;
    // Judges every record before anything takes it.
    RecordJudge judge_;
};

}  // namespace sfm
