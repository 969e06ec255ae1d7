#pragma once
// Judges each frame's recorded GPS position against where the frame's own
// images place it, before anything takes the record. Frames come in flight
// order and are placed one from another by their images alone: each is
// resected against the points that the frames placed before it see, so the
// chain of frames keeps their relative poses, not the records'. The latest
// records kept place the chain (the similarity that fits them), and a
// frame's record is judged against where they put the frame. The first
// frames of a flight, and those of a run that no placed frame reaches, wait
// and are placed together: their images adjusted alone, then fitted to their
// records by the similarity that most of them agree with. A record is
// contradicted when it lies further from the images' place than its stated
// accuracy and the images' own uncertainty together allow, and the frame
// after it agrees with the chain. Three contradicted in a row that agree
// with the latest records kept, or with each other while they leave the
// chain as a chain that bends (a little more at each step), place the chain
// anew instead; records moved alike leave it at once and are dropped.
// A start is in doubt until enough records agree with it: its verdicts and
// those after it are held, and records moved alike at take-off, which start
// a chain of their own, are outvoted by the right ones that follow them
// once these are more. A frame whose resection is too loose to place others
// is judged on it alone.
//
// Thread rules: none; it belongs to the front end's thread.

#include "sfm/block_adjuster.h"
#include "sfm/feature_matcher.h"
#include "sfm/feature_tracks.h"
#include "sfm/image_features.h"

#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace sfm {

// How far a record lies from the images' place of its frame (offset: record
// minus place), in standard deviations of both together: the record's
// stated ones per axis and the images' covariance. NaN where they cannot
// weigh it (an offset or covariance not finite, a covariance not positive
// definite): the record is then unjudged, never contradicted.
double recordDeviations(const cv::Vec3d& offset, const cv::Vec3d& recordSigma, const cv::Matx33d& imageCovariance);

class RecordJudge {
public:
    // A record this many standard deviations from the images' place is
    // contradicted. Right records on the sample surveys lay within 1.3 of it
    // (RTK records) and 3.4 (records of metres that say so); a chi-square
    // of three degrees of freedom passes 8 squared once in 1e13.
    static constexpr double kMaxDeviations = 8.0;
    static bool contradicted(double deviations) { return !(deviations <= kMaxDeviations); }
    // A resection takes this many points at least, each seen by placed
    // frames this far apart (radians, the widest angle between their rays):
    // points of frames that hover at one place lie metres off in depth.
    static constexpr int kMinResectionPoints = 15;
    static constexpr double kMinResectionParallax = 3.0 * 3.14159265358979323846 / 180.0;

    // A frame as the judge reads it, in the front end's local east-north-up frame.
    struct Input {
        int index = 0;
        bool hasRecord = false;
        cv::Vec3d record{0, 0, 0};
        cv::Vec3d sigma{0, 0, 0};                   // the record's stated accuracy, metres per axis
        cv::Matx33d rotation = cv::Matx33d::eye();  // world to camera, as the front end starts it
        double tiltSigma = 0.0;                     // radians: how well that rotation's viewing direction is known
        int camera = 0;
        const ImageFeatures* features = nullptr;
    };

    struct Verdict {
        enum class Kind {
            Kept,      // the images agree with the record
            Dropped,   // the images contradict the record
            Unjudged,  // no record, or the images cannot tell
        };
        int index = 0;
        Kind kind = Kind::Unjudged;
        const char* reason = nullptr;  // why a record is unjudged
        bool placed = false;  // the images place the frame at centre
        cv::Vec3d centre{0, 0, 0};
        bool loose = false;  // placed by a resection too loose to place other frames
        double off = 0.0;         // metres from the record to the images' place
        double deviations = 0.0;  // the same in standard deviations
    };

    // The frame of an index, as it stands when the judge asks.
    using Source = std::function<Input(int index)>;

    // How long a start stays in doubt: until this many records place the
    // chain with no run that contradicts them waiting, or until this many
    // frames are held. Live, frames handed on keep their pose: the doubt is
    // short. From a file nothing is handed on before the end.
    struct Patience {
        size_t sure;
        size_t maxHeld;
    };
    static constexpr Patience kLive{4, 8};
    static constexpr Patience kFile{12, 1u << 30};

    // The front end's tracks, pair matches and cameras, read at each call.
    RecordJudge(const FeatureTracks& tracks, const std::map<std::pair<int, int>, PairMatch>& pairs,
                const std::vector<BlockCamera>& cameras, Source source, Patience patience = kFile);

    // One more frame in flight order, its pairs with earlier frames already
    // in the tracks. Returns the verdicts it completes, in flight order: its
    // own, or none while it waits, or those of every frame that waited.
    std::vector<Verdict> add(int index);
    // After the last frame: the waiting frames judged as far as they can be.
    std::vector<Verdict> finish();
    // Frames wait for a start, or for the frames after them.
    bool waiting() const { return !waiting_.empty() || !suspects_.empty() || !held_.empty(); }
    // A frame no later frame is matched with any more.
    void forget(int index);

private:
    // A frame placed by its images, in the frames' own chain: each placed
    // from the ones before it, so that they stay consistent with each
    // other and their points.
    struct Placed {
        cv::Matx33d rotation = cv::Matx33d::eye();
        cv::Vec3d centre{0, 0, 0};
    };
    struct Resection {
        cv::Matx33d rotation = cv::Matx33d::eye();
        cv::Vec3d centre{0, 0, 0};
        cv::Matx33d covariance = cv::Matx33d::zeros();  // of the centre, against the frames it was placed from
        // Too loose to place other frames: it judges its own record only.
        bool loose = false;
    };
    // A record kept, against its frame's place in the chain; its deviation
    // loosened where it lay far off the chain.
    struct Anchor {
        cv::Vec3d chain{0, 0, 0};
        cv::Vec3d record{0, 0, 0};
        cv::Vec3d sigma{0, 0, 0};
    };
    // Where records kept put a place of the chain: the similarity that fits
    // them, and how well it and the chain between them tell it (byFit: the
    // worse, the worse the records fit it).
    static bool predict(const std::deque<Anchor>& anchors, const cv::Vec3d& chain, const cv::Matx33d& own,
                        cv::Vec3d& record, cv::Matx33d& covariance, bool byFit = true);
    void anchor(const cv::Vec3d& chain, const cv::Vec3d& record, const cv::Vec3d& sigma, const cv::Vec3d& predicted);
    // A record that the chain contradicts waits for the frames after it:
    // the next one that the chain agrees with has it named; three in a row
    // that the chain contradicts, and that agree with each other, tell that
    // the chain is off there (as an unknown lens bends it), not the records.
    struct Suspect {
        Verdict verdict;
        cv::Vec3d chain{0, 0, 0};
        cv::Vec3d record{0, 0, 0};
        cv::Vec3d sigma{0, 0, 0};
        cv::Matx33d own = cv::Matx33d::zeros();
    };
    // Places a frame against the points that the placed frames see; false
    // when it cannot (resectOn: the work, which OpenCV may refuse by throwing).
    bool resect(const Input& frame, Resection& out) const;
    bool resectOn(const Input& frame, Resection& out) const;
    // The verdict on frame's record where the anchors put its resection.
    Verdict verdictOn(const Input& frame, const Resection& r) const;
    std::vector<Verdict> judge(const Input& frame, const Resection& r);
    // A frame on a loose resection: its record judged, the chain left as it is.
    std::vector<Verdict> judgeAlone(const Input& frame, const Resection& r);
    // The suspects' verdicts: dropped where a frame after them agreed with
    // the chain (confirmed); else kept, with the chain placed anew on them,
    // where they and the latest records kept agree with each other.
    // While the start is in doubt, suspects that agree with each other rival
    // it: they place the chain once they outnumber its records, and may wait
    // for more (mayWait) until then.
    std::vector<Verdict> settleSuspects(bool confirmed, bool mayWait = false);
    // The chain placed on the suspects instead of the start's records: the
    // held verdicts judged again.
    std::vector<Verdict> placeOnSuspects();
    // Verdicts out, or held while the start is in doubt.
    std::vector<Verdict> pass(std::vector<Verdict> verdicts, bool last = false);
    std::deque<Anchor> suspectsAsAnchors() const;
    // Whether each suspect agrees with the similarity of these records.
    bool agreeTogether(const std::deque<Anchor>& together) const;
    // Whether three suspects or more agree with each other and leave the
    // chain step by step from the latest record kept, each step by less
    // than half its length.
    bool moveWithChain() const;
    // Whether the suspects leave the chain at their first step, and keep to
    // one offset after it (records moved alike), rather than step by step.
    bool leaveAtOnce() const;
    bool pairedWithPlaced(int index) const;
    // The waiting frames placed and judged together; empty while they cannot be.
    std::vector<Verdict> start();
    std::vector<Verdict> giveUp(const char* reason);

    const FeatureTracks& tracks_;
    const std::map<std::pair<int, int>, PairMatch>& pairs_;
    const std::vector<BlockCamera>& cameras_;
    Source source_;
    Patience patience_;
    std::map<int, Placed> placed_;
    std::deque<Anchor> anchors_;
    std::vector<Suspect> suspects_;
    // Records dropped since the latest anchor: suspects after them do not
    // follow it, and no step from it tells a bent chain.
    bool droppedSinceAnchor_ = false;
    std::vector<int> waiting_;
    // The start in doubt: the verdicts held since it, and each judged
    // frame's place on the chain with its record.
    bool doubt_ = false;
    std::vector<Verdict> held_;
    std::map<int, Suspect> judged_;
};

}  // namespace sfm
