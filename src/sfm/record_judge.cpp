#include "sfm/record_judge.h"

#include "front_end_internal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <opencv2/calib3d.hpp>

namespace sfm {
namespace {

// A resection's points lie within this factor of their median depth, and
// within its inverse.
constexpr double kDepthBand = 0.5;
// A resection whose centre is no better known than this part of its depth
// (a standard deviation, along its worst axis) places nothing: right ones
// lie within a twentieth of it (a few centimetres at 100 m), and a frame
// placed a metre off would carry the chain that far.
constexpr double kMaxResectionSpread = 0.002;
// A resection's point fits its ray within this (own pixels).
constexpr double kResectionPixels = 2.0;
// The least image error a resection is taken to have (own pixels): the
// keypoints' own precision.
constexpr double kMinPixelSigma = 0.3;
// The points a frame is resected on were triangulated from the frames
// before it with errors of their own, of the size of the frame's: the
// resection's covariance is taken this many times larger.
constexpr double kPointNoise = 2.0;
// A record this many of its own standard deviations off the chain counts
// less and less where it places the chain (as in the adjustment's robust
// loss on the records).
constexpr double kRecordLossSigmas = 3.0;
// Records in a row that the chain contradicts before the chain may be taken
// to be off rather than they: where they agree with each other and leave
// the chain step by step from the latest record kept (a chain that bends, as
// an untold lens bends it, leaves its records by a little more at each
// frame; records moved alike leave it at once), or agree with the latest
// records kept.
constexpr size_t kSuspects = 3;
constexpr size_t kLatestKept = 3;
// A chain that bends leaves its records by a part of each step (up to a
// fifth, metres a frame, where an untold lens of a few percent bends it);
// records moved alike leave it at once by the whole move. A step may leave
// the chain by this part of its length, a standard deviation: eight of
// them, about half of it.
constexpr double kChainBend = 0.06;
// Records moved alike leave the chain at the first step by this many times
// more than at any step after it; a chain that bends leaves them alike at
// every step.
constexpr double kAtOnce = 3.0;
// The latest records kept that place the chain.
constexpr size_t kAnchors = 12;
// Frames placed one from another drift apart in turn and scale by about
// this fraction of their distance: a resection's own error (a few
// centimetres) over a strip (a few hundred metres). A chain that drifts
// further (a lens the records do not tell) has its records contradicted
// alike, three in a row, and is placed anew on them.
constexpr double kChainDrift = 0.0005;
// The chain's tilt about the line of the records that place it, which they
// cannot tell (along a strip): as the rotations' viewing directions hold it.
constexpr double kChainTilt = 0.2 * 3.14159265358979323846 / 180.0;
// The first frames wait until this many records agree with their images
// (two alone always fit a similarity).
constexpr int kAgreeingToStart = 3;
// Frames that cannot be placed together by then are left unjudged: live,
// where frames wait to be handed on; from a file, where nothing is handed
// on before the end, more may wait for records that tell the start.
constexpr size_t kMaxWaiting = 8;
constexpr size_t kMaxWaitingFromFile = 16;
// Live, a start is sure once one record after the first that agree does,
// within the frames that may wait.
static_assert(RecordJudge::kLive.sure == kAgreeingToStart + 1 && RecordJudge::kLive.maxHeld == kMaxWaiting);
// The first frames' images adjusted alone hold their relative positions to
// about this fraction of the distance between them, and their
// reprojection error is this small (processing pixels) when they hold.
constexpr double kStartFraction = 0.005;
constexpr double kStartPixels = 1.5;
// The least tilt uncertainty of a start's viewing directions (radians).
constexpr double kMinTiltSigma = 0.5 * 3.14159265358979323846 / 180.0;

// Why a record is taken unjudged.
constexpr const char* kNoFeatures = "its picture has no features to place it by";
constexpr const char* kTooFewPoints = "its images place it on too few points";
constexpr const char* kNotTogether = "it and the frames around it could not be placed together";
constexpr const char* kHovers = "it hovers before the flight moves";
constexpr const char* kCannotWeigh = "its images cannot weigh it";

double largest(const cv::Vec3d& v) { return std::max({v[0], v[1], v[2]}); }

double medianOf(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// The rotation taking direction a to direction b that keeps up as nearly
// up as it can: about the line, the tilt comes from the rotations.
cv::Matx33d alignWithUp(const cv::Vec3d& a, const cv::Vec3d& b) {
    const cv::Vec3d up(0, 0, 1);
    auto frameOf = [&](const cv::Vec3d& d) {
        const cv::Vec3d e1 = d / cv::norm(d);
        cv::Vec3d e2 = up - up.dot(e1) * e1;
        const double n = cv::norm(e2);
        e2 = n > 1e-9 ? e2 / n : cv::Vec3d(1, 0, 0);
        const cv::Vec3d e3 = e1.cross(e2);
        return cv::Matx33d(e1[0], e2[0], e3[0], e1[1], e2[1], e3[1], e1[2], e2[2], e3[2]);
    };
    return frameOf(b) * frameOf(a).t();
}

}  // namespace

double recordDeviations(const cv::Vec3d& offset, const cv::Vec3d& recordSigma, const cv::Matx33d& imageCovariance) {
    const double cannot = std::numeric_limits<double>::quiet_NaN();
    cv::Matx33d covariance = imageCovariance;
    for (int k = 0; k < 3; ++k) covariance(k, k) += recordSigma[k] * recordSigma[k];
    for (double v : covariance.val)
        if (!std::isfinite(v)) return cannot;
    cv::Matx33d inverse;
    if (cv::invert(covariance, inverse, cv::DECOMP_CHOLESKY) == 0) return cannot;
    const double d2 = offset.dot(inverse * offset);
    return d2 >= 0.0 ? std::sqrt(d2) : cannot;
}

RecordJudge::RecordJudge(const FeatureTracks& tracks, const std::map<std::pair<int, int>, PairMatch>& pairs,
                         const std::vector<BlockCamera>& cameras, Source source, Patience patience)
    : tracks_(tracks), pairs_(pairs), cameras_(cameras), source_(std::move(source)), patience_(patience) {}

void RecordJudge::forget(int index) {
    placed_.erase(index);
    judged_.erase(index);
}

bool RecordJudge::pairedWithPlaced(int index) const {
    for (const auto& [ab, m] : pairs_)
        if ((ab.first == index && placed_.count(ab.second)) || (ab.second == index && placed_.count(ab.first)))
            return true;
    return false;
}

std::vector<RecordJudge::Verdict> RecordJudge::add(int index) {
    const Input frame = source_(index);
    const bool featureless = !frame.features || frame.features->empty();
    std::vector<Verdict> out;
    if (!placed_.empty()) {
        // On the chain: the frames that waited before it are set aside,
        // and it is judged; on a loose resection, alone.
        Resection r;
        if (!featureless && resect(frame, r)) {
            out = giveUp(kNotTogether);
            std::vector<Verdict> judged = r.loose ? judgeAlone(frame, r) : judge(frame, r);
            out.insert(out.end(), judged.begin(), judged.end());
            return pass(std::move(out));
        }
        // A frame the images cannot place confirms no suspect.
        out = settleSuspects(false);
        // One that no image can place, or that is matched with the chain
        // but not placed on it, is set aside alone (and the frames that
        // waited before it).
        if (featureless || pairedWithPlaced(index)) {
            std::vector<Verdict> before = giveUp(kNotTogether);
            out.insert(out.end(), before.begin(), before.end());
            Verdict v;
            v.index = index;
            v.reason = featureless ? kNoFeatures : kTooFewPoints;
            out.push_back(v);
            return pass(std::move(out));
        }
    }
    // Off the chain: it waits, with those before it, to be placed together
    // with the frames after it, or set aside by the next frame placed on
    // the chain.
    waiting_.push_back(index);
    std::vector<Verdict> started = start();
    const size_t most = patience_.maxHeld <= kMaxWaiting ? kMaxWaiting : kMaxWaitingFromFile;
    if (started.empty() && waiting_.size() >= most) started = giveUp(kNotTogether);
    out.insert(out.end(), started.begin(), started.end());
    return pass(std::move(out));
}

std::vector<RecordJudge::Verdict> RecordJudge::finish() {
    std::vector<Verdict> out = settleSuspects(false);
    if (!waiting_.empty()) {
        std::vector<Verdict> started = start();
        if (started.empty()) started = giveUp(kNotTogether);
        out.insert(out.end(), started.begin(), started.end());
    }
    return pass(std::move(out), true);
}

std::vector<RecordJudge::Verdict> RecordJudge::pass(std::vector<Verdict> verdicts, bool last) {
    if (!doubt_) return verdicts;
    held_.insert(held_.end(), verdicts.begin(), verdicts.end());
    // Sure once enough records place the chain and no run contradicts
    // them; or once the doubt has held as many frames as it may.
    const bool sure = anchors_.size() >= patience_.sure && suspects_.empty();
    if (!last && !sure && held_.size() + suspects_.size() + waiting_.size() < patience_.maxHeld) return {};
    doubt_ = false;
    judged_.clear();
    std::vector<Verdict> out;
    out.swap(held_);
    return out;
}

std::vector<RecordJudge::Verdict> RecordJudge::giveUp(const char* reason) {
    std::vector<Verdict> out;
    for (int index : waiting_) {
        Verdict v;
        v.index = index;
        v.reason = reason;
        out.push_back(v);
    }
    waiting_.clear();
    return out;
}

bool RecordJudge::resect(const Input& frame, Resection& out) const {
    // Points that no pose fits can make OpenCV refuse them: no resection.
    try {
        return resectOn(frame, out);
    } catch (const cv::Exception&) {
        return false;
    }
}

bool RecordJudge::resectOn(const Input& frame, Resection& out) const {
    if (!frame.features || frame.features->empty() || placed_.empty()) return false;
    // The points that placed frames see, each triangulated from them.
    std::map<int, Input> inputs;
    std::vector<BlockFrame> refs;
    std::map<int, int> refAt;  // frame index -> position in refs
    std::vector<cv::Point3d> object;
    std::vector<cv::Point2d> image;
    for (int64_t id : tracks_.tracksOfFrame(frame.index)) {
        const FeatureTrack* t = tracks_.find(id);
        if (!t) continue;
        int own = -1;
        std::vector<BlockObservation> observations;
        std::vector<cv::Point2d> rays;
        for (const TrackObservation& o : t->observations) {
            if (o.frame == frame.index) {
                own = o.keyPoint;
                continue;
            }
            const auto p = placed_.find(o.frame);
            if (p == placed_.end()) continue;
            auto in = inputs.find(o.frame);
            if (in == inputs.end()) in = inputs.emplace(o.frame, source_(o.frame)).first;
            const ImageFeatures* f = in->second.features;
            if (!f || o.keyPoint < 0 || static_cast<size_t>(o.keyPoint) >= f->rays.size()) continue;
            auto at = refAt.find(o.frame);
            if (at == refAt.end()) {
                BlockFrame b;
                b.setWorldToCamera(p->second.rotation);
                b.centre = p->second.centre;
                at = refAt.emplace(o.frame, static_cast<int>(refs.size())).first;
                refs.push_back(b);
            }
            observations.push_back({at->second, o.keyPoint, cv::Point2d()});
            rays.emplace_back(f->rays[static_cast<size_t>(o.keyPoint)]);
        }
        if (own < 0 || observations.size() < 2 || static_cast<size_t>(own) >= frame.features->rays.size()) continue;
        cv::Vec3d point;
        if (!triangulateRays(refs, observations, rays, point, kMinResectionParallax)) continue;
        object.emplace_back(point[0], point[1], point[2]);
        image.emplace_back(frame.features->rays[static_cast<size_t>(own)]);
    }
    if (object.size() < static_cast<size_t>(kMinResectionPoints)) return false;

    const double focal = cameras_[static_cast<size_t>(frame.camera)].values[0];
    if (!(focal > 0.0)) return false;
    const cv::Mat K = cv::Mat::eye(3, 3, CV_64F);
    cv::Mat rvec, tvec;
    std::vector<int> inliers;
    if (!cv::solvePnPRansac(object, image, K, cv::noArray(), rvec, tvec, false, 200, kResectionPixels / focal, 0.999,
                            inliers, cv::SOLVEPNP_EPNP))
        return false;
    if (inliers.size() < static_cast<size_t>(kMinResectionPoints) || 2 * inliers.size() < object.size()) return false;
    // Points far nearer or farther than most (a mismatch triangulated off
    // the ground) would tell the frame's place far better than they know it.
    cv::Matx33d R0;
    cv::Rodrigues(rvec, R0);
    const cv::Vec3d t0(tvec.at<double>(0), tvec.at<double>(1), tvec.at<double>(2));
    std::vector<double> inlierDepths;
    for (int k : inliers) inlierDepths.push_back((R0 * cv::Vec3d(object[static_cast<size_t>(k)]) + t0)[2]);
    const double median = medianOf(inlierDepths);
    std::vector<cv::Point3d> inObject;
    std::vector<cv::Point2d> inImage;
    for (size_t i = 0; i < inliers.size(); ++i) {
        if (!(inlierDepths[i] > kDepthBand * median && inlierDepths[i] < median / kDepthBand)) continue;
        inObject.push_back(object[static_cast<size_t>(inliers[i])]);
        inImage.push_back(image[static_cast<size_t>(inliers[i])]);
    }
    if (inObject.size() < static_cast<size_t>(kMinResectionPoints)) return false;
    cv::solvePnPRefineLM(inObject, inImage, K, cv::noArray(), rvec, tvec);

    // The centre's covariance from the rays' fit.
    std::vector<cv::Point2d> projected;
    cv::Mat jacobian;
    cv::projectPoints(inObject, rvec, tvec, K, cv::noArray(), projected, jacobian);
    double squares = 0.0;
    for (size_t k = 0; k < projected.size(); ++k) {
        const cv::Point2d d = projected[k] - inImage[k];
        squares += d.dot(d);
    }
    const double dof = std::max(1.0, 2.0 * double(projected.size()) - 6.0);
    const double floor = kMinPixelSigma / focal;
    const double variance = std::max(squares / dof, floor * floor);
    const cv::Mat A = jacobian.colRange(0, 6);
    cv::Mat normal = A.t() * A, parameters;
    if (cv::invert(normal, parameters, cv::DECOMP_CHOLESKY) == 0) return false;
    parameters *= variance;
    auto centreOf = [](const cv::Mat& r, const cv::Mat& t) {
        cv::Matx33d R;
        cv::Rodrigues(r, R);
        return cv::Vec3d(-(R.t() * cv::Vec3d(t.at<double>(0), t.at<double>(1), t.at<double>(2))));
    };
    cv::Matx<double, 3, 6> J;
    for (int k = 0; k < 6; ++k) {
        cv::Mat r1 = rvec.clone(), t1 = tvec.clone(), r2 = rvec.clone(), t2 = tvec.clone();
        const double h = k < 3 ? 1e-6 : 1e-4;
        (k < 3 ? r1 : t1).at<double>(k % 3) += h;
        (k < 3 ? r2 : t2).at<double>(k % 3) -= h;
        const cv::Vec3d d = (centreOf(r1, t1) - centreOf(r2, t2)) / (2.0 * h);
        for (int i = 0; i < 3; ++i) J(i, k) = d[i];
    }
    const cv::Matx<double, 6, 6> P(reinterpret_cast<const double*>(parameters.data));
    const cv::Matx33d own = J * P * J.t() * (kPointNoise * kPointNoise);
    cv::Rodrigues(rvec, out.rotation);
    out.centre = centreOf(rvec, tvec);
    if (!std::isfinite(out.centre[0]) || !std::isfinite(out.centre[1]) || !std::isfinite(out.centre[2])) return false;
    // A covariance that is not a number throughout, or not positive
    // definite, tells nothing. One that leaves the frame loose by a good
    // part of its depth places no other frame, but still tells a record
    // far off.
    cv::Matx31d spread;
    if (!cv::eigen(own, spread) || !(spread(2) > 0.0) || !std::isfinite(spread(0))) return false;
    std::vector<double> depths;
    for (const cv::Point3d& p : inObject) depths.push_back((out.rotation * (cv::Vec3d(p) - out.centre))[2]);
    out.loose = !(std::sqrt(spread(0)) <= kMaxResectionSpread * medianOf(depths));

    out.covariance = own;
    return true;
}

bool RecordJudge::predict(const std::deque<Anchor>& anchors, const cv::Vec3d& c, const cv::Matx33d& own,
                          cv::Vec3d& record, cv::Matx33d& covariance, bool byFit) {
    if (anchors.empty()) return false;
    // The similarity taking the anchors' chain places to their records,
    // each weighed by its record's accuracy (the least of its axes).
    auto weightOf = [](const Anchor& a) { return 1.0 / std::pow(largest(a.sigma), 2); };
    double w = 0.0;
    cv::Vec3d chainMean(0, 0, 0), recordMean(0, 0, 0);
    for (const Anchor& a : anchors) {
        w += weightOf(a);
        chainMean += weightOf(a) * a.chain;
        recordMean += weightOf(a) * a.record;
    }
    chainMean /= w;
    recordMean /= w;
    cv::Matx33d cross = cv::Matx33d::zeros(), second = cv::Matx33d::zeros();
    double spread = 0.0;
    for (const Anchor& a : anchors) {
        const cv::Vec3d z = a.chain - chainMean, q = a.record - recordMean;
        cross += weightOf(a) * q * z.t();
        second += weightOf(a) * z * z.t();
        spread += weightOf(a) * z.dot(z);
    }
    // A turn that the anchors cannot tell (about their line, or any while
    // they lie together) stays the chain's own: the cross terms lean
    // toward no turn by a small part of the spread.
    const double lean = 1e-3 * spread + 1e-9;
    cv::Mat u, values, vt;
    cv::SVD::compute(cv::Mat(cross + cv::Matx33d::eye() * lean), values, u, vt);
    cv::Mat d = cv::Mat::eye(3, 3, CV_64F);
    d.at<double>(2, 2) = cv::determinant(u * vt) < 0 ? -1.0 : 1.0;
    const cv::Matx33d turn(cv::Mat(u * d * vt));
    const double minSpread = 1.0;  // squared metres over the records' variances: a few deviations apart
    double scale = 1.0;
    if (spread > minSpread) {
        double along = 0.0;
        for (const Anchor& a : anchors)
            along += weightOf(a) * (a.record - recordMean).dot(turn * (a.chain - chainMean));
        scale = along / spread;
    }
    if (!(scale > 0.5 && scale < 2.0)) return false;
    auto place = [&](const cv::Vec3d& x) { return cv::Vec3d(recordMean + scale * (turn * (x - chainMean))); };
    record = place(c);
    // The fit's uncertainty at this place, scaled by how well the records
    // fit it; the tilt about the anchors' line, which they cannot tell; the
    // chain's drift since the latest anchor.
    const cv::Vec3d z = c - chainMean;
    double chi2 = 0.0;
    for (const Anchor& a : anchors) chi2 += weightOf(a) * cv::norm(a.record - place(a.chain), cv::NORM_L2SQR);
    const double dof = 3.0 * double(anchors.size()) - (spread > minSpread ? 7.0 : 3.0);
    const double fitFactor = byFit && dof > 0.0 ? std::max(1.0, chi2 / dof) : 1.0;
    const double fit = (1.0 / w + (spread > minSpread ? z.dot(z) / spread : 0.0)) * fitFactor;
    cv::Mat axes, eigen;
    cv::eigen(cv::Mat(second), eigen, axes);
    const cv::Vec3d line(axes.at<double>(0, 0), axes.at<double>(0, 1), axes.at<double>(0, 2));
    const double across = cv::norm(z - z.dot(line) * line);
    const double tilt = kChainTilt * across;
    const double drift = kChainDrift * cv::norm(c - anchors.back().chain);
    covariance = turn * own * turn.t() * (scale * scale) + cv::Matx33d::eye() * (fit + tilt * tilt + drift * drift);
    return true;
}

void RecordJudge::anchor(const cv::Vec3d& chain, const cv::Vec3d& record, const cv::Vec3d& sigma,
                         const cv::Vec3d& predicted) {
    // A record far off the chain counts as that much less accurate: one
    // kept only because the chain was loose does not set it.
    double own = 0.0;
    for (int k = 0; k < 3; ++k) own += std::pow((record[k] - predicted[k]) / sigma[k], 2);
    const double loosening = std::max(1.0, std::sqrt(own) / kRecordLossSigmas);
    anchors_.push_back({chain, record, sigma * loosening});
    droppedSinceAnchor_ = false;
    while (anchors_.size() > kAnchors) anchors_.pop_front();
}

namespace {

// A verdict on a record against where the chain's records put its frame.
void weigh(RecordJudge::Verdict& v, bool placed, const cv::Vec3d& centre, const cv::Matx33d& covariance,
           const cv::Vec3d& record, const cv::Vec3d& sigma) {
    using Kind = RecordJudge::Verdict::Kind;
    v.placed = placed;
    v.kind = Kind::Unjudged;
    v.reason = kCannotWeigh;
    if (!placed) return;
    v.centre = centre;
    v.off = cv::norm(record - centre);
    v.deviations = recordDeviations(record - centre, sigma, covariance);
    if (std::isnan(v.deviations)) return;
    v.kind = RecordJudge::contradicted(v.deviations) ? Kind::Dropped : Kind::Kept;
    v.reason = nullptr;
}

}  // namespace

RecordJudge::Verdict RecordJudge::verdictOn(const Input& frame, const Resection& r) const {
    Verdict v;
    v.index = frame.index;
    cv::Matx33d covariance;
    cv::Vec3d centre;
    const bool placed = predict(anchors_, r.centre, r.covariance, centre, covariance);
    if (frame.hasRecord) {
        weigh(v, placed, centre, covariance, frame.record, frame.sigma);
    } else {
        v.placed = placed;
        v.centre = centre;
    }
    return v;
}

std::vector<RecordJudge::Verdict> RecordJudge::judge(const Input& frame, const Resection& r) {
    placed_[frame.index] = {r.rotation, r.centre};
    Verdict v = verdictOn(frame, r);
    if (frame.hasRecord && doubt_) judged_[frame.index] = {v, r.centre, frame.record, frame.sigma, r.covariance};
    if (v.kind == Verdict::Kind::Unjudged) {
        // Nothing to judge, or a record the images cannot weigh: unjudged,
        // and the frame confirms no suspect either.
        std::vector<Verdict> out = settleSuspects(false);
        out.push_back(v);
        return out;
    }
    if (v.kind == Verdict::Kind::Kept) {
        std::vector<Verdict> out = settleSuspects(true);
        anchor(r.centre, frame.record, frame.sigma, v.centre);
        out.push_back(v);
        return out;
    }
    suspects_.push_back({v, r.centre, frame.record, frame.sigma, r.covariance});
    // Three in a row: the chain may have bent under them.
    if (suspects_.size() < kSuspects) return {};
    return settleSuspects(false, true);
}

std::vector<RecordJudge::Verdict> RecordJudge::judgeAlone(const Input& frame, const Resection& r) {
    // It confirms no suspect: the chain does not reach it firmly.
    std::vector<Verdict> out = settleSuspects(false);
    Verdict v = verdictOn(frame, r);
    v.loose = true;
    out.push_back(v);
    return out;
}

bool RecordJudge::moveWithChain() const {
    if (suspects_.size() < kSuspects || anchors_.empty() || droppedSinceAnchor_) return false;
    // They agree with each other (records of noise that states too little
    // do not).
    if (!agreeTogether(suspectsAsAnchors())) return false;
    // How far each record lies from where the chain places it, against the
    // same for the record before it, the step weighed as the suspect is and
    // by its length.
    cv::Vec3d before, place;
    cv::Matx33d cov;
    if (!predict(anchors_, anchors_.back().chain, cv::Matx33d::zeros(), place, cov)) return false;
    before = anchors_.back().record - place;
    cv::Vec3d from = place;
    for (const Suspect& s : suspects_) {
        if (!predict(anchors_, s.chain, s.own, place, cov)) return false;
        const cv::Vec3d offset = s.record - place;
        const double bend = kChainBend * cv::norm(place - from);
        if (contradicted(recordDeviations(offset - before, s.sigma, cov + cv::Matx33d::eye() * (bend * bend))))
            return false;
        before = offset;
        from = place;
    }
    return true;
}

bool RecordJudge::leaveAtOnce() const {
    if (suspects_.empty() || anchors_.empty()) return false;
    // How far each record lies from where the chain places it: the first
    // step from the latest record kept against the largest step after it.
    cv::Vec3d place;
    cv::Matx33d cov;
    if (!predict(anchors_, anchors_.back().chain, cv::Matx33d::zeros(), place, cov)) return false;
    cv::Vec3d before = anchors_.back().record - place;
    double first = -1.0, after = 0.0;
    for (const Suspect& s : suspects_) {
        if (!predict(anchors_, s.chain, s.own, place, cov)) return false;
        const cv::Vec3d offset = s.record - place;
        const double step = cv::norm(offset - before);
        if (first < 0.0)
            first = step;
        else
            after = std::max(after, step);
        before = offset;
    }
    return first > kAtOnce * after;
}

std::deque<RecordJudge::Anchor> RecordJudge::suspectsAsAnchors() const {
    std::deque<Anchor> out;
    for (const Suspect& s : suspects_) out.push_back({s.chain, s.record, s.sigma});
    return out;
}

bool RecordJudge::agreeTogether(const std::deque<Anchor>& together) const {
    if (together.size() < kSuspects) return false;
    for (const Suspect& s : suspects_) {
        cv::Vec3d place;
        cv::Matx33d covariance;
        if (!predict(together, s.chain, s.own, place, covariance, false) ||
            contradicted(recordDeviations(s.record - place, s.sigma, covariance)))
            return false;
    }
    return true;
}

std::vector<RecordJudge::Verdict> RecordJudge::placeOnSuspects() {
    anchors_ = suspectsAsAnchors();
    droppedSinceAnchor_ = false;
    // The held records judged again where the suspects put their frames.
    for (Verdict& v : held_) {
        const auto at = judged_.find(v.index);
        if (v.kind == Verdict::Kind::Unjudged || at == judged_.end()) continue;
        const Suspect& j = at->second;
        cv::Vec3d centre;
        cv::Matx33d covariance;
        const bool placed = predict(anchors_, j.chain, j.own, centre, covariance);
        weigh(v, placed, centre, covariance, j.record, j.sigma);
    }
    std::vector<Verdict> out;
    for (Suspect& s : suspects_) {
        cv::Vec3d centre;
        cv::Matx33d covariance;
        if (predict(anchors_, s.chain, s.own, centre, covariance)) {
            s.verdict.centre = centre;
            s.verdict.off = cv::norm(s.record - centre);
            s.verdict.deviations = recordDeviations(s.record - centre, s.sigma, covariance);
        }
        s.verdict.kind = Verdict::Kind::Kept;
        out.push_back(s.verdict);
    }
    suspects_.clear();
    return out;
}

std::vector<RecordJudge::Verdict> RecordJudge::settleSuspects(bool confirmed, bool mayWait) {
    if (suspects_.empty()) return {};
    // Unless a frame after them agreed with the chain, the suspects are kept
    // where they and the latest records kept agree with each other where the
    // chain places them, or where they leave it as a chain that bends (a
    // lens the records do not tell): the chain is placed anew on them.
    // Records moved alike agree with each other, not with those before
    // them, and leave the chain at once: they are dropped.
    bool kept = false;
    if (!confirmed) {
        std::deque<Anchor> together = suspectsAsAnchors();
        for (auto a = anchors_.rbegin(); a != anchors_.rend() && together.size() < suspects_.size() + kLatestKept; ++a)
            together.push_front(*a);
        kept = agreeTogether(together);
        // Records moved alike at take-off start a chain of their own: the
        // records after them that agree with each other outvote them, and
        // may wait until they do. Where they leave the chain at once, that
        // comes before a chain that bends: a move of a few metres leaves it
        // by less than a bend allows, but all at the first step.
        const bool outvote = !kept && doubt_ && agreeTogether(suspectsAsAnchors());
        const bool atOnce = outvote && leaveAtOnce();
        if (!kept && !atOnce && moveWithChain()) {
            together = suspectsAsAnchors();
            kept = true;
        }
        if (!kept && outvote) {
            if (suspects_.size() > anchors_.size()) return placeOnSuspects();
            if (mayWait && held_.size() + suspects_.size() < patience_.maxHeld) return {};
        }
        if (kept) anchors_ = together;
        droppedSinceAnchor_ = !kept;
    }
    std::vector<Verdict> out;
    for (Suspect& s : suspects_) {
        if (kept) s.verdict.kind = Verdict::Kind::Kept;
        out.push_back(s.verdict);
    }
    suspects_.clear();
    return out;
}

std::vector<RecordJudge::Verdict> RecordJudge::start() {
    // Frames without features take no part: their records stay unjudged.
    std::vector<Input> in;
    for (int index : waiting_) {
        Input frame = source_(index);
        if (frame.features && !frame.features->empty()) in.push_back(frame);
    }
    // The frames start from the latest that no later one needs: every frame
    // after it matched with one before it from a step away. Those before it
    // (frames that hover at take-off: their pairs tell no step) stay
    // unjudged, the flight judged once it moves.
    auto stepApart = [&](size_t j, size_t k) {
        const auto pair = pairs_.find({in[j].index, in[k].index});
        return pair != pairs_.end() && !pair->second.closeTogether;
    };
    size_t first = 0;
    for (size_t k = 1; k < in.size(); ++k) {
        bool chained = false;
        for (size_t j = first; j < k && !chained; ++j) chained = stepApart(j, k);
        if (!chained) first = k;
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(first));
    int records = 0;
    for (const Input& frame : in) records += frame.hasRecord ? 1 : 0;
    const size_t n = in.size();
    if (n < static_cast<size_t>(kAgreeingToStart) || records < kAgreeingToStart) return {};

    // The waiting frames on their images alone: the first holds the frame,
    // each later one starts a step from the latest earlier one it is
    // matched with, along the direction its rays give with the rotations.
    std::vector<BlockFrame> frames(n);
    double tilt = kMinTiltSigma;
    for (size_t k = 0; k < n; ++k) {
        BlockFrame& b = frames[k];
        b.setWorldToCamera(in[k].rotation);
        b.camera = in[k].camera;
        b.pixelScale = in[k].features->scale;
        b.attitude = b.rotation;
        b.attitudePrior = true;
        b.viewOnly = true;
        b.attitudeSigma = std::max(in[k].tiltSigma, kMinTiltSigma);
        tilt = std::max(tilt, b.attitudeSigma);
        if (k == 0) {
            b.fixed = true;
            continue;
        }
        bool chained = false;
        for (size_t j = k; j-- > 0 && !chained;) {
            const auto pair = pairs_.find({in[j].index, in[k].index});
            if (pair == pairs_.end() || pair->second.closeTogether) continue;
            std::vector<cv::Point2f> a, c;
            for (const auto& [ka, kb] : pair->second.inliers) {
                a.push_back(in[j].features->rays[static_cast<size_t>(ka)]);
                c.push_back(in[k].features->rays[static_cast<size_t>(kb)]);
            }
            const cv::Vec3d d = stepDirection(in[j].rotation, in[k].rotation, a, c);
            if (cv::norm(d) < 0.5) continue;
            b.centre = frames[j].centre + d;
            chained = true;
        }
        if (!chained) return {};
    }
    // A loose prior on the second centre holds the scale.
    frames[1].gps = frames[1].centre;
    frames[1].gpsSigma = cv::Vec3d(10, 10, 10);
    std::map<int, size_t> position;
    for (size_t k = 0; k < n; ++k) position[in[k].index] = k;
    std::vector<BlockTrack> blockTracks;
    std::set<int64_t> seen;
    for (size_t k = 0; k < n; ++k)
        for (int64_t id : tracks_.tracksOfFrame(in[k].index)) {
            if (!seen.insert(id).second) continue;
            const FeatureTrack* t = tracks_.find(id);
            if (!t) continue;
            BlockTrack bt;
            std::vector<cv::Point2d> rays;
            for (const TrackObservation& o : t->observations) {
                const auto at = position.find(o.frame);
                if (at == position.end()) continue;
                const ImageFeatures& f = *in[at->second].features;
                if (o.keyPoint < 0 || static_cast<size_t>(o.keyPoint) >= f.pixels.size()) continue;
                bt.observations.push_back(
                    {static_cast<int>(at->second), o.keyPoint, f.pixels[static_cast<size_t>(o.keyPoint)]});
                rays.emplace_back(f.rays[static_cast<size_t>(o.keyPoint)]);
            }
            if (bt.observations.size() < 2 || !triangulateRays(frames, bt.observations, rays, bt.point)) continue;
            bt.valid = true;
            blockTracks.push_back(std::move(bt));
        }
    if (blockTracks.size() < static_cast<size_t>(kMinResectionPoints)) return {};
    std::vector<BlockCamera> cameras = cameras_;
    for (BlockCamera& c : cameras) c.refine = false;
    AdjustSettings settings;
    settings.maxIterations = 30;
    const AdjustReport report = adjustBlock(frames, cameras, blockTracks, settings);
    if (!report.usable || !(report.rmsPixels <= kStartPixels)) return {};

    // The similarity of the frames' records that most of them agree with:
    // from each two records, their line and the rotations' up.
    struct Fit {
        double scale = 0.0;
        cv::Matx33d turn = cv::Matx33d::eye();
        cv::Vec3d shift{0, 0, 0};
        int i = 0, j = 0;
        cv::Vec3d place(const cv::Vec3d& c) const { return scale * (turn * c) + shift; }
    };
    // The deviations of frame k's record from a fit.
    auto deviationsOf = [&](const Fit& fit, size_t k, cv::Vec3d& place) {
        place = fit.place(frames[k].centre);
        const cv::Vec3d gi = in[static_cast<size_t>(fit.i)].record, gj = in[static_cast<size_t>(fit.j)].record;
        const double base = cv::norm(gj - gi);
        const double near = std::min(cv::norm(place - gi), cv::norm(place - gj));
        const cv::Vec3d line = (gj - gi) / base;
        const cv::Vec3d fromI = place - gi;
        const double across = cv::norm(fromI - fromI.dot(line) * line);
        const double ends = std::max(largest(in[static_cast<size_t>(fit.i)].sigma),
                                     largest(in[static_cast<size_t>(fit.j)].sigma));
        const double a = ends * (1.0 + near / base), b = tilt * across, c = kStartFraction * near;
        const double s2 = a * a + b * b + c * c;
        return recordDeviations(in[k].record - place, in[k].sigma, cv::Matx33d::eye() * s2);
    };
    auto fitThrough = [&](size_t i, size_t j, Fit& fit) {
        const cv::Vec3d c = frames[j].centre - frames[i].centre, g = in[j].record - in[i].record;
        if (cv::norm(c) < 1e-9 || cv::norm(g) < 1e-3) return false;
        fit.i = static_cast<int>(i);
        fit.j = static_cast<int>(j);
        fit.scale = cv::norm(g) / cv::norm(c);
        fit.turn = alignWithUp(c, g);
        fit.shift = in[i].record - fit.scale * (fit.turn * frames[i].centre);
        return true;
    };
    // Each fit scored by its records' squared deviations, a contradicted one
    // counting as at the gate, and then fitted again through the two of its
    // agreeing records furthest apart, which tell it best: records moved
    // alike by a few metres fit a line through two close records far from
    // them within the gate, but not one through them and the records beyond.
    // A fit that agrees with other records within half a record's worth of
    // the best leaves the start to the frames after it.
    const double gate = kMaxDeviations * kMaxDeviations;
    struct Scored {
        Fit fit;
        std::vector<bool> agree;
        int count = 0;
        double score = 0.0;
    };
    auto scoreOf = [&](const Fit& fit) {
        Scored s{fit, std::vector<bool>(n, false), 0, 0.0};
        for (size_t k = 0; k < n; ++k) {
            if (!in[k].hasRecord) continue;
            cv::Vec3d place;
            const double d = deviationsOf(fit, k, place);
            if (contradicted(d)) {
                s.score += gate;
                continue;
            }
            s.agree[k] = true;
            ++s.count;
            s.score += d * d;
        }
        return s;
    };
    auto widestOf = [&](const std::vector<bool>& agree, Fit& fit) {
        double widest = -1.0;
        for (size_t i = 0; i < n; ++i)
            for (size_t j = i + 1; j < n; ++j) {
                Fit through;
                if (!agree[i] || !agree[j] || cv::norm(in[j].record - in[i].record) <= widest ||
                    !fitThrough(i, j, through))
                    continue;
                widest = cv::norm(in[j].record - in[i].record);
                fit = through;
            }
        return widest > 0.0;
    };
    std::vector<Scored> scored;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            Fit fit;
            if (!in[i].hasRecord || !in[j].hasRecord || !fitThrough(i, j, fit)) continue;
            Scored s = scoreOf(fit);
            Fit wide;
            if (widestOf(s.agree, wide) && (wide.i != fit.i || wide.j != fit.j)) s = scoreOf(wide);
            scored.push_back(std::move(s));
        }
    const Scored* top = nullptr;
    for (const Scored& s : scored)
        if (!top || s.score < top->score) top = &s;
    if (!top) return {};
    Fit best = top->fit;
    const std::vector<bool> bestAgree = top->agree;
    const int bestCount = top->count;
    const double bestScore = top->score;
    if (bestCount < kAgreeingToStart) return {};
    for (const Scored& other : scored)
        if (other.agree != bestAgree && other.score < bestScore + gate / 2) return {};
    // The frames are placed by the two agreeing records furthest apart.
    widestOf(bestAgree, best);

    // The frames' chain starts from the fit, the records kept placing it,
    // in doubt until more agree.
    placed_.clear();
    anchors_.clear();
    judged_.clear();
    droppedSinceAnchor_ = false;
    doubt_ = true;
    std::vector<Verdict> out;
    size_t k = 0;
    for (int index : waiting_) {
        if (k == n || in[k].index != index) {
            Verdict v;
            v.index = index;
            const Input frame = source_(index);
            v.reason = frame.features && !frame.features->empty() ? kHovers : kNoFeatures;
            out.push_back(v);
            continue;
        }
        Verdict v;
        v.index = in[k].index;
        v.placed = true;
        v.centre = best.place(frames[k].centre);
        if (in[k].hasRecord) {
            cv::Vec3d place;
            v.deviations = deviationsOf(best, k, place);
            v.off = cv::norm(in[k].record - v.centre);
            v.kind = bestAgree[k]                ? Verdict::Kind::Kept
                     : std::isnan(v.deviations) ? Verdict::Kind::Unjudged
                                                : Verdict::Kind::Dropped;
            if (v.kind == Verdict::Kind::Unjudged) v.reason = kCannotWeigh;
            if (bestAgree[k]) anchor(v.centre, in[k].record, in[k].sigma, v.centre);
            judged_[v.index] = {v, v.centre, in[k].record, in[k].sigma, cv::Matx33d::zeros()};
        }
        placed_[v.index] = {frames[k].worldToCamera() * best.turn.t(), v.centre};
        out.push_back(v);
        ++k;
    }
    waiting_.clear();
    return out;
}

}  // namespace sfm
