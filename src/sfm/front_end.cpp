#include "sfm/front_end.h"

#include "front_end_internal.h"
#include "sfm/batch_front_end.h"
#include "sfm/live_front_end.h"

#include "fw/camera.h"
#include "fw/dense_map_frame.h"
#include "fw/geodetic.h"
#include "fw/log.h"
#include "fw/map.h"
#include "fw/map_point.h"
#include "fw/messenger.h"
#include "fw/shown.h"
#include "sfm/gimbal_pose.h"
#include "sfm/record_priors.h"
#include "zel/event_names.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <mutex>
#include <cmath>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>

namespace sfm {

using namespace front_end;

#ifdef ZEL_TEST_HOOKS
namespace {

// Builds with the test hooks only: with ZEL_TEST_HANDED_ON_POSES=FILE in the
// environment, every frame handed on appends a line to FILE: its id, its
// centre and its camera-to-earth rotation by rows, earth-centred.
void recordPoseForTest(uint64_t id, const cv::Vec3d& centre, const cv::Matx33d& cameraToEcef) {
    static const char* file = std::getenv("ZEL_TEST_HANDED_ON_POSES");
    if (!file) return;
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::FILE* out = std::fopen(file, "a");
    if (!out) return;
    std::fprintf(out, "%llu %.6f %.6f %.6f", static_cast<unsigned long long>(id), centre[0], centre[1], centre[2]);
    for (int k = 0; k < 9; ++k) std::fprintf(out, " %.9f", cameraToEcef.val[k]);
    std::fprintf(out, "\n");
    std::fclose(out);
}

// The deviation of the step between two records: the largest of its axes'.
double stepSigma(const BlockFrame& a, const BlockFrame& b) {
    double sigma = 0.0;
    for (int k = 0; k < 3; ++k) sigma = std::max(sigma, std::hypot(a.gpsSigma[k], b.gpsSigma[k]));
    return sigma;
}

// The median of the values (their upper middle one); 0 without any.
double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

}  // namespace
#endif

bool FrontEndSettings::fromConfig(const std::string& config, FrontEndSettings& s) {
    s = FrontEndSettings();
    const nlohmann::json parsed = nlohmann::json::parse(config, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return false;
    auto live = parsed.find("live");
    s.live = live != parsed.end() && live->is_boolean() && live->get<bool>();
    auto specific = parsed.find("specific");
    if (specific != parsed.end() && specific->is_object()) {
        auto refinement = specific->find("globalsfm.intrinsic_refinement");
        if (refinement != specific->end() && refinement->is_string()) {
            const std::string value = refinement->get<std::string>();
            if (value == "ADJUST_ALL")
                s.refineIntrinsics = true;
            else if (value != "NONE")
                FW_LOG(Warning) << "Unknown intrinsic refinement " << fw::shown(value) << ": the intrinsics are kept.";
        }
    }
    s.threads = static_cast<int>(std::max(1u, std::min(4u, std::thread::hardware_concurrency())));
    s.adjustment.threads = s.threads;
    // A window starts near its optimum: the frames before it are adjusted.
    if (s.live) s.adjustment.maxIterations = 15;
    return true;
}

FrontEnd::FrontEnd(const FrontEndSettings& settings, zel::Chain* owner)
    : zel::Node("FrontEnd", owner),
      settings_(settings),
      owner_(owner),
      judge_(settings.live ? judgeTracks_ : tracks_, pairs_, cameras_, [this](int index) { return judgeInput(index); },
             settings.live ? RecordJudge::kLive : RecordJudge::kFile) {
    setProgressRecord(ProgressNode("Locate", 0.0, 1.0, 1.0f, -1.0));
#if defined(__SANITIZE_THREAD__)
    // OpenCV's loops run on TBB's workers, which ThreadSanitizer does not
    // see: what the feature detector allocates there and frees here would
    // look unsynchronised. Under it the loops run on the calling thread.
    cv::setNumThreads(0);
#endif
}

FrontEnd::~FrontEnd() {
    try {
        priors_.reportCounts();
    } catch (const std::exception&) {
        // a count lost to a failed log record, never a throw out of here
    }
}

void FrontEnd::setFrameCount(int32_t count) { frameCount_ = count; }

int FrontEnd::cameraFor(const std::shared_ptr<fw::CameraImpl>& camera) {
    std::vector<double> p = camera->parameterVector();
    if (p.size() == 6) p.insert(p.end(), {0.0, 0.0, 0.0, 0.0, 0.0});
    for (size_t k = 0; k < cameraRecords_.size(); ++k)
        if (cameraRecords_[k] == p) return static_cast<int>(k);
    cameraRecords_.push_back(p);
    // Live frames are adjusted a few at a time, the first ones along a
    // single strip, which cannot tell the intrinsics from the attitudes:
    // live, the calibration is kept.
    cameras_.push_back(BlockCamera::fromParameters(p, settings_.refineIntrinsics && !settings_.live));
    return static_cast<int>(cameras_.size() - 1);
}

std::unique_ptr<FrontEnd::Frame> FrontEnd::locate(const std::shared_ptr<fw::MapFrame>& frame) {
    const RecordPriors priors = priors_.read(*frame);
    pt::Point3d lonLatAlt = priors.lonLatAlt;
    const bool hasGps = priors.position;
    // Without a position a frame is placed from its images, beside the
    // frames before it.
    if (!hasGps && (!haveTangent_ || frames_.empty())) {
        FW_LOG(Error) << "Frame " << frame->id << " is not located: it has no usable GPS position.";
        return nullptr;
    }
    if (!hasGps) lonLatAlt = lastPosition_;
    lastPosition_ = lonLatAlt;
    std::shared_ptr<fw::CameraImpl> camera = frame->getCamera(0);
    if (!camera || !camera->isValid() || !camera->intrinsics().hasPinhole) {
        FW_LOG(Error) << "Frame " << frame->id << " is not located: it has no valid camera.";
        return nullptr;
    }
    if (!haveTangent_) {
        tangent_ = TangentFrame(lonLatAlt.y, lonLatAlt.x, 0.0);
        haveTangent_ = true;
    }

    auto f = std::make_unique<Frame>();
    f->index = nextIndex_++;
    f->id = frame->id;
    f->timestamp = frame->timestamp;
    f->label = frame->label;
    frame->call("GetImagePath", &f->path);
    frame->call("GetGPS", &f->gps);

    BlockFrame& b = f->block;
    b.camera = cameraFor(camera);
    const pt::Point3d centre = fw::geodeticToECEF(lonLatAlt.y, lonLatAlt.x, lonLatAlt.z);
    b.gps = tangent_.toLocal(cv::Vec3d(centre.x, centre.y, centre.z));
    b.centre = b.gps;
    if (!hasGps) {
        f->hasGps = false;
        b.gps = frames_.rbegin()->second->block.centre;
        b.centre = b.gps;
        b.gpsSigma = cv::Vec3d(0, 0, 0);
    } else {
        b.gpsSigma = priors.sigma;
    }
    if (priors.attitude) {
        const pt::Point3d& pitchYawRoll = priors.pitchYawRoll;
        const cv::Matx33d toEcef = cameraToEcef(lonLatAlt.y, lonLatAlt.x, pitchYawRoll.x, pitchYawRoll.y, pitchYawRoll.z);
        b.setWorldToCamera((tangent_.axes().t() * toEcef).t());
        b.attitude = b.rotation;
        b.attitudePrior = true;
        b.attitudeSigma = priors.attitudeSigma;
        f->tiltSigma = priors.tiltSigma;
        f->gimbal = true;
        f->rotationSet = true;
    }

    const cv::Mat image = frame->getImage(0, 0);
    f->features = detectFeatures(image, camera->intrinsics(), settings_.features);
    b.pixelScale = f->features.scale;
    if (!placeable(*frame, *f)) return nullptr;
    return f;
}

bool FrontEnd::placeable(fw::MapFrame& input, const Frame& f) {
    // The flight's step between records: the median of the last ones, from
    // the record before whatever became of its frame.
    if (f.hasGps) {
        if (haveLastRecord_) {
            recordSteps_.push_back(cv::norm(f.block.gps - lastRecord_));
            if (recordSteps_.size() > kHeightsKept) recordSteps_.pop_front();
        }
        lastRecord_ = f.block.gps;
        haveLastRecord_ = true;
    }
    const double step = recordSteps_.empty() ? -1.0 : median({recordSteps_.begin(), recordSteps_.end()});
    // Over ground that repeats within the view, the images match a frame a
    // repeat off as well as in place, and only its records can judge its
    // pairs: where they tell the flight's step (beyond a few deviations of a
    // step between two such records, as for any pair) and one repeat from
    // the next (beyond the judging's gate of them, from a file).
    pt::Point2d heightAndSigma;
    const double height = input.getRelativeAltitude(heightAndSigma) && heightAndSigma.x > 0.0 ? heightAndSigma.x
                                                                                               : heightOverGround();
    if (!(height > 0.0)) return true;
    const double sigma = std::max(f.block.gpsSigma[0], f.block.gpsSigma[1]);
    const double stepDeviation = std::sqrt(2.0) * sigma;
    // Live, the window judges a pair against the records of a few frames
    // only: twice the gate (over ground repeating every 54 m, records stating
    // 3 m folded a live block that a file job placed).
    const double gate = RecordJudge::kMaxDeviations * (settings_.live ? 2.0 : 1.0);
    const bool tellsStep = step < 0.0 || step > kGpsLossSigmas * stepDeviation;
    const double focal = processingFocal(f);
    // Records that tell any repeat the view could show (RTK's) need no look.
    if (f.hasGps && tellsStep && gate * stepDeviation < kRepeatBinPixels / focal * height) return true;
    const double repeat = viewRepeat(f.features, focal);
    if (!(repeat > 0.0)) return true;
    const double metres = repeat * height;
    const bool tellsRepeat = metres > gate * stepDeviation;
    if (f.hasGps && tellsRepeat && tellsStep) return true;
    std::ostringstream text;
    text << std::setprecision(3) << "Frame " << f.id << " is not located: its view repeats every " << metres
         << " m, and ";
    if (!f.hasGps)
        text << "it has no GPS position to tell one repeat from the next";
    else if (!tellsRepeat)
        text << "its record, stating " << sigma << " m, cannot tell one repeat from the next";
    else
        text << "its record, stating " << sigma << " m, cannot tell the flight's step of " << step
             << " m between frames";
    text << ": neither its images nor its record can place it.";
    FW_LOG(Error) << text.str();
    return false;
}

double FrontEnd::heightOverGround() const {
    if (heights_.size() < kHeightsToTell) return 0.0;
    return median({heights_.begin(), heights_.end()});
}

double FrontEnd::processingFocal(const Frame& f) const {
    return cameras_[static_cast<size_t>(f.block.camera)].values[0] * f.features.scale;
}

bool FrontEnd::recordsTellPair(const Frame& frame, const Frame& earlier) const {
    return frame.hasGps && earlier.hasGps && frame.gimbal && earlier.gimbal;
}

FrontEnd::OffRecords FrontEnd::offRecords(const Frame& frame, const Frame& earlier, const PairMatch& m,
                                          const PairMatcher& matcher, double expectedDepth) const {
    OffRecords off;
    const cv::Matx33d Ra = earlier.block.worldToCamera(), Rb = frame.block.worldToCamera();
    const double offset = headingOffset(m.rotation, Ra, Rb);
    off.turn = std::abs(offset);
    const cv::Vec3d s = frame.block.gps - earlier.block.gps;
    const double sigma = stepSigma(frame.block, earlier.block);
    const double length = cv::norm(s);
    // Records within a few of their deviations of each other tell no step;
    // frames that the images hold together where the records tell one (a
    // twin a whole repeat along it) are off it.
    if (!(length > kGpsLossSigmas * sigma)) return off;
    if (m.closeTogether) {
        off.step = kHalfTurn;
        return off;
    }
    // The step with the frames' recorded viewing directions held, the turn
    // between their headings the pair's: through either frame's heading.
    std::vector<cv::Point2f> a, b;
    for (const auto& [i, j] : m.inliers) {
        a.push_back(earlier.features.rays[static_cast<size_t>(i)]);
        b.push_back(frame.features.rays[static_cast<size_t>(j)]);
    }
    // The records' own part: their step may turn by as much as the gate of
    // their deviations allows, up to a right angle (a step backwards stays
    // wrong). The images' part: a few deviations of the step they tell, wide
    // where the matches crowd into a band of the view or a narrow overlap.
    const double records = std::asin(std::min(1.0, RecordJudge::kMaxDeviations * sigma / length));
    // Its length may be off by a few deviations, and the depth with it.
    off.depthSlack = 1.0 + kGpsLossSigmas * sigma / length;
    off.step = kHalfTurn;
    for (const auto& [Rfirst, Rsecond] :
         {std::pair(Ra, aboutViewingAxis(offset) * Rb), std::pair(aboutViewingAxis(-offset) * Ra, Rb)}) {
        double spread = 0.0;
        const cv::Vec3d d = stepDirection(Rfirst, Rsecond, a, b, &spread);
        const double n = cv::norm(d);
        if (!(n > 0.5)) continue;
        const double angle = std::max(0.0, std::acos(std::clamp(d.dot(s) / (n * length), -1.0, 1.0)) - records -
                                               kGpsLossSigmas * spread);
        if (angle >= off.step) continue;
        off.step = angle;
        // The depth of the matches (in baselines) against the one most
        // candidates share on the records' lines: a twin of the view a
        // repeat further along the step lies nearer by the repeat.
        const double depth = matcher.depthOf(m, Rsecond * Rfirst.t(), -(Rsecond * d));
        off.rotation = Rsecond * Rfirst.t();
        off.direction = -(Rsecond * d);
        off.matchDepth = depth;
        off.depth = depth > 0.0 && expectedDepth > 0.0 ? std::max(depth / expectedDepth, expectedDepth / depth) : 1.0;
        off.height = depth * length;
    }
    return off;
}

FrontEnd::FoundPair FrontEnd::pairOf(const Frame& frame, const Frame& earlier) const {
    FoundPair out;
    if (frame.features.empty() || earlier.features.empty()) return out;
    const double focal = 0.5 * (processingFocal(frame) + processingFocal(earlier));
    const PairMatcher matcher(earlier.features, frame.features, focal, settings_.matching);
    out.found = matcher.own(out.match);
    if (!recordsTellPair(frame, earlier)) return out;
    // The pose the records tell: the recorded rotations, the step between the records.
    const cv::Matx33d Ra = earlier.block.worldToCamera(), Rb = frame.block.worldToCamera();
    const cv::Matx33d rotation = Rb * Ra.t();
    const cv::Vec3d direction = Rb * (earlier.block.gps - frame.block.gps);
    // The depth the flight's pairs have shown, else the one most candidates share.
    const double height = heightOverGround(), step = cv::norm(frame.block.gps - earlier.block.gps);
    // The records' step turns by a few of their deviations besides the gimbal's error.
    const double sigma = stepSigma(frame.block, earlier.block);
    const double tolerance = std::max(kRecordedPoseTolerance, std::atan(kGpsLossSigmas * sigma / std::max(step, 1e-9)));
    const double expected = height > 0.0 ? height / step : matcher.commonDepthOn(rotation, direction, tolerance);
    OffRecords off;
    auto agrees = [&](const PairMatch& m) {
        off = offRecords(frame, earlier, m, matcher, expected);
        return off.turn < kHeadingDisagreement && off.step < kStepAngle &&
               off.depth < kDepthDisagreement * off.depthSlack;
    };
    if (out.found && agrees(out.match)) {
        out.height = off.height;
        matcher.keepNearMedianDepth(out.match, off.rotation, off.direction, off.matchDepth);
        return out;
    }
    // Images that match nothing here are left as they are.
    if (!out.found) return out;
    out.disagreed = true;
    out.off = {off.turn / kDegree, off.step / kDegree, off.depth};
    out.stepOff = off.step > 0.0 && off.step < kHalfTurn;
    // Over ground that repeats, or looks the same turned half round, the
    // images alone may match a twin of the view; where they also hold the
    // pose that the records tell, the records decide.
    PairMatch guided;
    if (matcher.onPose(rotation, direction, tolerance, expected, guided) && agrees(guided)) {
        out.found = true;
        out.match = std::move(guided);
        out.onRecords = true;
        out.height = off.height;
    }
    return out;
}

bool FrontEnd::takePair(Frame& frame, Frame& earlier, const FoundPair& pair) {
    if (!pair.found) return false;
    if (pair.onRecords && pair.disagreed)
        sayTwin(frame, earlier, pair.off, ": the pair is matched where the records place the frames.");
    joinPair(frame, earlier, pair.match);
    if (!settings_.live && pair.twin()) twins_[{earlier.index, frame.index}] = pair.off;
    if (pair.height > 0.0) {
        heights_.push_back(pair.height);
        if (heights_.size() > kHeightsKept) heights_.pop_front();
    }
    return true;
}

double FrontEnd::medianTrackDepth() {
    std::vector<double> depths;
    for (const auto& [id, track] : tracks_.all()) {
        if (!track.triangulated) continue;
        const auto at = frames_.find(track.observations.front().frame);
        if (at == frames_.end()) continue;
        const BlockFrame& b = at->second->block;
        depths.push_back((b.worldToCamera() * (track.point - b.centre))[2]);
    }
    return median(std::move(depths));
}

std::vector<std::pair<double, FrontEnd::Frame*>> FrontEnd::framesBeside(const Frame& frame, double footprint) {
    std::vector<std::pair<double, Frame*>> near;
    for (auto& [j, other] : frames_) {
        if (j >= frame.index - settings_.neighbours) break;
        const cv::Vec3d d = frame.block.gps - other->block.gps;
        const double distance = std::hypot(d[0], d[1]);
        if (distance < 0.7 * footprint) near.emplace_back(distance, other.get());
    }
    std::sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return near;
}

bool FrontEnd::matchWith(Frame& frame, Frame& earlier) {
    const FoundPair pair = pairOf(frame, earlier);
    // Both records were judged against the images and kept: a pair whose
    // step is off theirs, and that does not hold where they place the
    // frames, is a twin of the view.
    if (pair.twin()) {
        sayTwin(frame, earlier, pair.off, kTwinNotUsed);
        return false;
    }
    return takePair(frame, earlier, pair);
}

void FrontEnd::sayTwin(const Frame& frame, const Frame& earlier, const Disagreement& d, const char* outcome) {
    FW_LOG(Info) << "Frame " << frame.id << ": its images alone match it with frame " << earlier.id << " as a twin"
                 << " of the view (turned " << d.turn << " degrees, stepping " << d.step << " degrees and " << d.depth
                 << " times the depth off what their records tell)" << outcome;
}

std::map<int, const PairMatch*> FrontEnd::earlierPairsOf(int index) const {
    std::map<int, const PairMatch*> out;
    for (const auto& [ab, m] : pairs_)
        if (ab.second == index) out[ab.first] = &m;
    return out;
}

void FrontEnd::joinPair(Frame& frame, Frame& earlier, const PairMatch& match) {
    // Live, the window's tracks take the pair once the frame joins the window.
    FeatureTracks& into = settings_.live ? judgeTracks_ : tracks_;
    for (const auto& [a, b] : match.inliers) into.join(earlier.index, a, frame.index, b);
    frame.pairedWith.push_back(earlier.index);
    frame.matched = earlier.matched = true;
    pairs_[{earlier.index, frame.index}] = match;
}

FrontEnd::Frame* FrontEnd::addFrame(const std::shared_ptr<fw::MapFrame>& input, Frame*& previous) {
    previous = nullptr;
    if (!input) return nullptr;
    std::unique_ptr<Frame> located = locate(input);
    ++tracked_;
    if (!located) {
        advanceProgress();
        return nullptr;
    }
    Frame& frame = *located;
    const int index = frame.index;
    frames_[index] = std::move(located);

    // Recent neighbours in flight order.
    std::vector<Frame*> partners;
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
        if (it->first >= index) continue;
        if (index - it->first > settings_.neighbours) break;
        if (!previous) previous = it->second.get();
        partners.push_back(it->second.get());
    }
    // The pairs are matched side by side (each search index built before),
    // then joined in order.
    buildIndex(frame.features);
    for (Frame* p : partners) buildIndex(p->features);
    std::vector<FoundPair> found(partners.size());
    cv::parallel_for_(cv::Range(0, static_cast<int>(partners.size())), [&](const cv::Range& r) {
        for (int k = r.start; k < r.end; ++k)
            found[static_cast<size_t>(k)] = pairOf(frame, *partners[static_cast<size_t>(k)]);
    });
    for (size_t k = 0; k < partners.size(); ++k) takePair(frame, *partners[k], found[k]);
    return &frame;
}

void FrontEnd::placeFromImages(Frame& frame) {
    // The pair with the nearest earlier (else later) frame that has a
    // position: the images give the direction, the steps of the flight
    // around it the length.
    const PairMatch* pair = nullptr;
    Frame* partner = nullptr;
    bool partnerEarlier = true;
    int nearest = 1 << 30;
    for (const auto& [ab, m] : pairs_) {
        const bool earlier = ab.second == frame.index;
        if (!earlier && ab.first != frame.index) continue;
        const int other = earlier ? ab.first : ab.second;
        auto found = frames_.find(other);
        if (found == frames_.end() || !found->second->hasGps) continue;
        const int distance = std::abs(other - frame.index) * 2 + (earlier ? 0 : 1);
        if (distance < nearest) {
            nearest = distance;
            pair = &m;
            partner = found->second.get();
            partnerEarlier = earlier;
        }
    }
    double step = 0.0;
    int steps = 0;
    const Frame* last = nullptr;
    for (auto& [i, f] : frames_) {
        if (!f->hasGps) continue;
        if (last && i - last->index == 1) {
            step += cv::norm(f->block.gps - last->block.gps);
            ++steps;
        }
        last = f.get();
    }
    if (!pair || steps == 0) {
        frame.block.gps = frame.block.centre;
        return;
    }
    step /= steps;
    // x_later = R x_earlier + t: the later centre lies along -R_later' t from the earlier one.
    cv::Vec3d centre;
    if (partnerEarlier) {
        const cv::Vec3d d = -(frame.block.worldToCamera().t() * pair->direction);
        centre = partner->block.centre + step * d;
    } else {
        const cv::Vec3d d = partner->block.worldToCamera().t() * pair->direction;
        centre = partner->block.centre + step * d;
    }
    frame.block.centre = centre;
    frame.block.gps = centre;
    frame.block.gpsSigma = cv::Vec3d(0, 0, 0);
}

RecordJudge::Input FrontEnd::judgeInput(int index) const {
    const Frame& f = *frames_.at(index);
    RecordJudge::Input in;
    in.index = index;
    in.hasRecord = f.hasGps;
    in.record = f.block.gps;
    in.sigma = f.block.gpsSigma;
    in.rotation = f.block.worldToCamera();
    in.tiltSigma = f.gimbal ? f.tiltSigma : kNadirSigma;
    in.camera = f.block.camera;
    in.features = &f.features;
    return in;
}

FrontEnd::Frame* FrontEnd::takeVerdict(const RecordJudge::Verdict& v) {
    const auto found = frames_.find(v.index);
    if (found == frames_.end()) return nullptr;
    Frame& f = *found->second;
    if (v.placed) {
        f.placed = true;
        f.imageCentre = v.centre;
    }
    if (v.kind == RecordJudge::Verdict::Kind::Dropped) {
        char off[32], stated[32];
        std::snprintf(off, sizeof off, "%.1f", v.off);
        std::snprintf(stated, sizeof stated, "%.2g", std::max({f.block.gpsSigma[0], f.block.gpsSigma[1], f.block.gpsSigma[2]}));
        FW_LOG(Warning) << "Frame " << f.id << ": its GPS position disagrees with its images and its neighbours (" << off
                        << " m from where they place it; its record states " << stated
                        << " m); it is located from the images.";
        f.hasGps = false;
        f.block.gpsSigma = cv::Vec3d(0, 0, 0);
        f.loose = v.loose;
    } else if (v.kind == RecordJudge::Verdict::Kind::Unjudged && f.hasGps && v.reason) {
        FW_LOG(Info) << "Frame " << f.id << ": its GPS position is taken unjudged: " << v.reason << ".";
    }
    return &f;
}

AdjustReport FrontEnd::adjust(const std::vector<Frame*>& block, Adjustment kind, bool solve) {
    Block b = buildBlock(block, kind);
    AdjustReport report;
    if (solve && !b.tracks.empty()) report = solveBlock(b, kind);
    writeBack(b);
    return report;
}

namespace {

// A track's point that two settled frames see far enough apart is held
// there: it counts for each of the track's other frames.
void countHeld(const std::vector<BlockFrame>& frames, const BlockTrack& t, const std::vector<cv::Point2d>& rays,
               std::vector<int>& held) {
    std::vector<cv::Vec3d> directions;
    for (size_t k = 0; k < t.observations.size(); ++k) {
        const BlockFrame& f = frames[static_cast<size_t>(t.observations[k].frame)];
        if (f.fixed) directions.push_back(rayDirection(f, rays[k]));
    }
    if (!raysApart(directions, RecordJudge::kMinResectionParallax)) return;
    for (const BlockObservation& o : t.observations)
        if (!frames[static_cast<size_t>(o.frame)].fixed) ++held[static_cast<size_t>(o.frame)];
}

}  // namespace

FrontEnd::Block FrontEnd::buildBlock(const std::vector<Frame*>& block, Adjustment kind) {
    const bool window = kind == Adjustment::Window;
    Block out;
    out.members = block;
    std::vector<BlockFrame>& frames = out.frames;
    std::map<int, int>& position = out.position;  // frame index -> block position
    for (Frame* f : block) {
        const int at = static_cast<int>(frames.size());
        position[f->index] = at;
        frames.push_back(f->block);
        BlockFrame& b = frames.back();
        b.fixed = window && f->settled;
        if (window) {
            // The GPS in the window's frame, whose scale the frames handed on hold.
            b.gps = (b.gps - liveOffset_) / liveScale_;
            b.gpsSigma /= liveScale_;
        }
        if (window && at > 0) {
            // The settled frames hold the window: a new frame's GPS
            // position would bend it wherever their scale was off. Its
            // step from the previous frame tells the scale; its position
            // is a loose prior only.
            const BlockFrame& p = frames[static_cast<size_t>(at - 1)];
            if (!(p.gpsSigma[0] > 0) || !(b.gpsSigma[0] > 0)) continue;
            b.previous = at - 1;
            b.step = b.gps - p.gps;
            for (int k = 0; k < 3; ++k) b.stepSigma[k] = std::hypot(b.gpsSigma[k], p.gpsSigma[k]);
            b.gpsSigma *= kLiveGpsLoosening;
        }
    }
    std::vector<BlockTrack>& tracks = out.tracks;
    std::vector<int64_t>& ids = out.ids;
    std::vector<int> held(frames.size(), 0);  // points that settled frames hold, by frame
    for (auto& [id, track] : tracks_.all()) {
        BlockTrack t;
        std::vector<cv::Point2d> rays;
        for (const TrackObservation& o : track.observations) {
            auto at = position.find(o.frame);
            if (at == position.end()) continue;
            const Frame& f = *frames_[o.frame];
            t.observations.push_back({at->second, o.keyPoint, f.features.pixels[static_cast<size_t>(o.keyPoint)]});
            rays.emplace_back(f.features.rays[static_cast<size_t>(o.keyPoint)]);
        }
        if (t.observations.size() < 2) continue;
        // Points that only settled frames see stay out: the window's cost
        // is that of its new frames.
        if (window && std::all_of(t.observations.begin(), t.observations.end(), [&](const BlockObservation& o) {
                return frames[static_cast<size_t>(o.frame)].fixed;
            }))
            continue;
        if (!track.triangulated) {
            if (!triangulateRays(frames, t.observations, rays, track.point)) continue;
            track.triangulated = true;
        }
        t.point = track.point;
        t.valid = true;
        if (window) countHeld(frames, t, rays, held);
        tracks.push_back(std::move(t));
        ids.push_back(id);
    }
    // A window's step gives way only for a frame that the settled frames'
    // points place, as the record judging's resection would.
    for (size_t k = 0; k < frames.size(); ++k)
        frames[k].stepGivesWay = window && held[k] >= RecordJudge::kMinResectionPoints;
    // Live, a frame that too few of the block's points see (a frame that
    // hovers where its neighbours do) keeps the pose it starts from, its
    // records': a handful of points would turn it anywhere.
    if (settings_.live) {
        std::vector<int> seen(frames.size(), 0);
        for (const BlockTrack& t : tracks)
            for (const BlockObservation& o : t.observations) ++seen[static_cast<size_t>(o.frame)];
        for (size_t k = 0; k < frames.size(); ++k)
            if (seen[k] < RecordJudge::kMinResectionPoints) frames[k].fixed = true;
    }
    return out;
}

AdjustReport FrontEnd::solveBlock(Block& b, Adjustment kind) {
    const bool window = kind == Adjustment::Window;
    std::vector<BlockFrame>& frames = b.frames;
    std::vector<BlockTrack>& tracks = b.tracks;
    const std::vector<Frame*>& block = b.members;
    const auto start = std::chrono::steady_clock::now();
    // A window starts near its optimum; a whole block may not.
    AdjustSettings adjustment = settings_.adjustment;
    if (!window) {
        adjustment.maxIterations = std::max(adjustment.maxIterations, AdjustSettings().maxIterations);
        adjustment.goOn = [this] { return ownerGoesOn(); };
    }
    AdjustReport report;
    if (window && tracks.size() > kWindowPoints) {
        // The longest tracks hold the window's new frames; the others
        // are triangulated again in the adjusted poses.
        std::vector<size_t> order(tracks.size());
        for (size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return tracks[a].observations.size() > tracks[b].observations.size();
        });
        std::vector<BlockTrack> held;
        for (size_t k = 0; k < kWindowPoints; ++k) held.push_back(tracks[order[k]]);
        report = adjustBlock(frames, cameras_, held, adjustment);
        for (size_t k = 0; k < kWindowPoints; ++k) tracks[order[k]] = std::move(held[k]);
        for (size_t k = kWindowPoints; k < order.size(); ++k) {
            BlockTrack& t = tracks[order[k]];
            std::vector<cv::Point2d> rays;
            for (const BlockObservation& o : t.observations)
                rays.emplace_back(block[static_cast<size_t>(o.frame)]->features.rays[static_cast<size_t>(o.keyPoint)]);
            cv::Vec3d point;
            if (triangulateRays(frames, t.observations, rays, point)) t.point = point;
        }
    } else {
        report = adjustBlock(frames, cameras_, tracks, adjustment);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!window)
        FW_LOG(Info) << "Adjusted " << frames.size() << " frames with " << tracks.size() << " points in " << seconds
                     << " s: " << report.observations << " observations, " << report.rmsPixels << " px rms, " << report.iterations << " iterations.";
    return report;
}

void FrontEnd::writeBack(const Block& b) {
    const std::vector<Frame*>& block = b.members;
    const std::vector<BlockFrame>& frames = b.frames;
    const std::vector<BlockTrack>& tracks = b.tracks;
    const std::vector<int64_t>& ids = b.ids;
    const std::map<int, int>& position = b.position;
    for (size_t k = 0; k < block.size(); ++k)
        if (!frames[k].fixed) {
            block[k]->block.rotation = frames[k].rotation;
            block[k]->block.centre = frames[k].centre;
        }
    for (size_t k = 0; k < tracks.size(); ++k) {
        FeatureTrack* track = tracks_.find(ids[k]);
        if (!track) continue;
        track->point = tracks[k].point;
        // Observations the adjustment dropped leave the track.
        std::vector<TrackObservation> kept;
        for (const BlockObservation& o : tracks[k].valid ? tracks[k].observations : std::vector<BlockObservation>())
            kept.push_back({block[static_cast<size_t>(o.frame)]->index, o.keyPoint});
        std::vector<TrackObservation> gone;
        for (const TrackObservation& o : track->observations) {
            if (position.find(o.frame) == position.end()) continue;
            const bool stays = std::any_of(kept.begin(), kept.end(), [&](const TrackObservation& k2) {
                return k2.frame == o.frame && k2.keyPoint == o.keyPoint;
            });
            if (!stays) gone.push_back(o);
        }
        if (!tracks[k].valid) track->triangulated = false;
        for (const TrackObservation& o : gone) tracks_.removeObservation(o.frame, o.keyPoint);
    }
}

std::shared_ptr<fw::MapFrame> FrontEnd::handOn(Frame& f) {
    f.published = true;
    // Work given up: nothing more is handed on, nor named.
    if (owner_ && owner_->givenUp()) return nullptr;
    if (!finitePose(f.block)) {
        FW_LOG(Error) << "Frame " << f.id << " is not located: its adjusted pose is not finite.";
        return nullptr;
    }
    if (!f.matched)
        FW_LOG(Warning) << "Frame " << f.id << " could not be matched with its neighbours: it keeps its recorded pose.";
    const BlockCamera& c = cameras_[static_cast<size_t>(f.block.camera)];
    std::shared_ptr<fw::CameraImpl> camera = fw::CameraImpl::create(c.parameters());
    auto out = std::make_shared<::MapFrame>(f.id, f.timestamp, fw::GImage(), f.path, camera, f.gps, 1);
    const cv::Matx33d cameraToEcef = tangent_.axes() * f.block.worldToCamera().t();
    fw::SO3 rotation;
    rotation.fromMatrix(cameraToEcef.val);
    const cv::Vec3d centre = tangent_.toEcef(f.block.centre);
    out->setPose(fw::SE3(rotation, pt::Point3d(centre[0], centre[1], centre[2])));
#ifdef ZEL_TEST_HOOKS
    recordPoseForTest(f.id, centre, cameraToEcef);
#endif
    out->label = f.label;

    struct Candidate {
        FeatureTrack* track;
        int keyPoint;
        double depth;
    };
    std::vector<Candidate> candidates;
    const cv::Matx33d R = f.block.worldToCamera();
    for (int64_t id : tracks_.tracksOfFrame(f.index)) {
        FeatureTrack* track = tracks_.find(id);
        if (!track || !track->triangulated) continue;
        int seen = 0, keyPoint = -1;
        for (const TrackObservation& o : track->observations) {
            if (frames_.count(o.frame)) ++seen;
            if (o.frame == f.index) keyPoint = o.keyPoint;
        }
        if (keyPoint < 0 || seen < 2) continue;
        const double depth = (R * (track->point - f.block.centre))[2];
        if (!(depth >= 0.1) || !std::isfinite(depth)) continue;
        candidates.push_back({track, keyPoint, depth});
    }

    // A point is handed on when its image neighbours back its depth: a
    // match of two keypoints a pixel or two apart along their epipolar
    // line fits both views but stands out of the surface around it.
    std::vector<fw::KeyPoint> keyPoints;
    std::vector<std::shared_ptr<fw::MapPoint>> points;
    const std::vector<cv::Point2f>& pixels = f.features.pixels;
    std::vector<std::pair<float, double>> near;
    for (const Candidate& c : candidates) {
        const cv::Point2f p = pixels[static_cast<size_t>(c.keyPoint)];
        near.clear();
        for (const Candidate& o : candidates) {
            if (&o == &c) continue;
            const cv::Point2f d = pixels[static_cast<size_t>(o.keyPoint)] - p;
            // A keypoint found twice at one place (two orientations) backs nothing.
            if (d.x * d.x + d.y * d.y < 1.0f) continue;
            near.emplace_back(d.x * d.x + d.y * d.y, o.depth);
        }
        const size_t k = std::min<size_t>(near.size(), kSupportNeighbours);
        std::partial_sort(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(k), near.end());
        int support = 0;
        for (size_t n = 0; n < k; ++n)
            if (std::abs(near[n].second - c.depth) <= kSupportTolerance * c.depth) ++support;
        if (support < kMinSupport) continue;
        FeatureTrack* track = c.track;
        if (!track->handedOn) {
            const cv::Vec3d w = tangent_.toEcef(track->point);
            track->handedOn = std::make_shared<fw::MapPoint>(nextPointId_++, pt::Point3d(w[0], w[1], w[2]));
        }
        fw::KeyPoint key;
        key.x = p.x;
        key.y = p.y;
        key.size = f.features.sizes[static_cast<size_t>(c.keyPoint)];
        keyPoints.push_back(key);
        points.push_back(track->handedOn);
    }
    out->setKeyPoints(keyPoints, fw::GImage());
    for (size_t i = 0; i < points.size(); ++i) out->addObservation(points[i], i, true);
    FW_LOG(Info) << "Frame " << f.id << " located with " << points.size() << " sparse points.";
    return out;
}

void FrontEnd::advanceProgress() {
    const int32_t total = frameCount_ > 0 ? std::max(frameCount_, tracked_) : tracked_;
    setProgress(tracked_, total);
}

}  // namespace sfm

std::shared_ptr<fw::SLAM> createSfmInstance(const std::string& config, zel::Chain* owner, void* messenger,
                                            void* logSinks) {
    if (messenger && logSinks)
        fw::setGlobalServices(static_cast<fw::Messenger*>(messenger),
                              *static_cast<std::shared_ptr<fw::LogSinkSet>*>(logSinks));
    sfm::FrontEndSettings settings;
    if (!sfm::FrontEndSettings::fromConfig(config, settings)) {
        FW_LOG(Error) << "Front end configuration is not a JSON object: " << fw::shown(config);
        return nullptr;
    }
    if (settings.live) return std::make_shared<sfm::LiveFrontEnd>(settings, owner);
    return std::make_shared<sfm::BatchFrontEnd>(settings, owner);
}
