#include "sfm/live_front_end.h"

#include "front_end_internal.h"

#include "fw/camera.h"
#include "fw/dense_map_frame.h"
#include "fw/geodetic.h"
#include "fw/log.h"
#include "fw/map.h"
#include "fw/map_point.h"
#include "fw/messenger.h"
#include "sfm/gimbal_pose.h"
#include "zel/event_names.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <cmath>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>

namespace sfm {

using namespace front_end;

bool LiveFrontEnd::trackFrame(const std::shared_ptr<fw::MapFrame>& input) {
    Frame* previous = nullptr;
    Frame* added = addFrame(input, previous);
    if (!added) return false;
    // The judge places frames by their images alone; one without gimbal
    // angles looks down until it joins the window, turned as its images
    // turn from the latest frame it was matched with.
    if (!added->gimbal) {
        cv::Matx33d down = cameraToEnu(-90.0, 0.0, 0.0).t();
        const Frame* partner = nullptr;
        if (const PairMatch* pair = latestPairOf(added->index, partner))
            down = aboutViewingAxis(viewTurn(pair->rotation)) * partner->block.worldToCamera();
        added->block.setWorldToCamera(down);
    }
    // The frames whose records are judged now (none while they wait for the
    // frames after them) join the window.
    takeDecided(judge_.add(added->index));
    // Keep the window.
    while (static_cast<int>(frames_.size()) > settings_.window) {
        auto oldest = frames_.begin();
        if (!oldest->second->published) break;
        tracks_.dropFrame(oldest->first);
        judgeTracks_.dropFrame(oldest->first);
        for (auto p = pairs_.begin(); p != pairs_.end();)
            p = p->first.first == oldest->first || p->first.second == oldest->first ? pairs_.erase(p) : std::next(p);
        judge_.forget(oldest->first);
        frames_.erase(oldest);
    }
    advanceProgress();
    return true;
}

void LiveFrontEnd::startRotation(Frame& frame, Frame* previous) {
    const int index = frame.index;
    // The rotation: the gimbal's; else that of the latest frame it was
    // matched with, turned as the images turned; else looking down
    // along the flight.
    const Frame* partner = nullptr;
    const PairMatch* pair = latestPairOf(index, partner);
    // A recorded attitude that the images turn far from the partner's, and
    // from every other frame's it is matched with, is wrong: the images give
    // the heading, the record the viewing direction. One pair alone turns
    // nothing.
    if (frame.gimbal && pair) {
        const cv::Matx33d own = frame.block.worldToCamera();
        auto offsetFrom = [&](const Frame& other, const PairMatch& m) {
            return headingOffset(m.rotation, other.block.worldToCamera(), own);
        };
        const double off = offsetFrom(*partner, *pair);
        bool agreed = false;
        for (const auto& [earlier, m] : earlierPairsOf(index)) {
            const auto other = frames_.find(earlier);
            if (other != frames_.end() && other->second->rotationSet)
                agreed |= std::abs(offsetFrom(*other->second, *m)) < kHeadingDisagreement;
        }
        if (std::abs(off) > kHeadingDisagreement && !agreed) {
            FW_LOG(Warning) << "Frame " << frame.id << ": its recorded heading is " << std::abs(off) / kDegree
                            << " degrees off what its images and its neighbours tell; its heading is taken from the images.";
            frame.block.setWorldToCamera(aboutViewingAxis(off) * own);
            frame.block.attitude = frame.block.rotation;
            frame.block.viewOnly = true;
        }
    }
    if (!frame.gimbal) {
        cv::Matx33d heading = cameraToEnu(-90.0, 0.0, 0.0).t();
        if (previous) {
            const cv::Vec3d d = frame.block.gps - previous->block.gps;
            heading = cameraToEnu(-90.0, std::atan2(d[0], d[1]) / kDegree, 0.0).t();
            // The first frame had no flight direction yet.
            if (!previous->gimbal && !previous->settled && !previous->rotationSet) {
                previous->block.setWorldToCamera(heading);
                previous->block.attitude = previous->block.rotation;
                previous->block.attitudePrior = true;
                previous->block.attitudeSigma = kNadirSigma;
                previous->block.viewOnly = true;
                previous->rotationSet = true;
            }
        }
        frame.block.setWorldToCamera(heading);
        frame.block.attitude = frame.block.rotation;
        frame.block.attitudePrior = previous != nullptr;
        frame.block.attitudeSigma = kNadirSigma;
        frame.block.viewOnly = true;
        frame.rotationSet = previous != nullptr;
        // Over flat ground the essential matrix may decompose into a
        // tilted twin, whose turn about the viewing axis still holds
        // (at the end of a strip it is the half turn the GPS cannot tell).
        if (pair) {
            const double turn = viewTurn(pair->rotation);
            const cv::Matx33d& R = partner->block.worldToCamera();
            frame.block.setWorldToCamera(std::abs(turn) > kHeadingKept ? aboutViewingAxis(turn) * R : R);
        }
    }
}

const PairMatch* LiveFrontEnd::latestPairOf(int index, const Frame*& partner) const {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
        const auto found = pairs_.find({it->first, index});
        if (found == pairs_.end()) continue;
        partner = it->second.get();
        return &found->second;
    }
    return nullptr;
}

LiveFrontEnd::Frame* LiveFrontEnd::previousOf(const Frame& frame) {
    const auto at = frames_.find(frame.index);
    if (at == frames_.end() || at == frames_.begin() || frame.index - std::prev(at)->first > settings_.neighbours)
        return nullptr;
    return std::prev(at)->second.get();
}

void LiveFrontEnd::startCentre(Frame& frame, Frame* previous) {
    // The centre starts in the window's frame: the previous frame's
    // moved by the GPS step, in the window's scale; without a position
    // taken, where the images place it.
    if (!frame.hasGps) {
        if (frame.placed) {
            frame.block.centre = (frame.imageCentre - liveOffset_) / liveScale_;
            frame.block.gps = frame.block.centre;
            frame.block.gpsSigma = cv::Vec3d(0, 0, 0);
        } else {
            placeFromImages(frame);
        }
    } else if (previous && previous->hasGps) {
        frame.block.centre = previous->block.centre + (frame.block.gps - previous->block.gps) / liveScale_;
    } else {
        frame.block.centre = (frame.block.gps - liveOffset_) / liveScale_;
    }
}

void LiveFrontEnd::takeDecided(const std::vector<RecordJudge::Verdict>& verdicts) {
    // One by one, as each would have come: the window holds the frames up
    // to it.
    std::vector<Frame*> decided;
    for (const RecordJudge::Verdict& v : verdicts)
        if (Frame* f = takeVerdict(v)) decided.push_back(f);
    for (Frame* frame : decided) {
        lastTaken_ = frame->index;
        if (frame->hasGps) gpsSeen_.add(frame->block.gps, frame->block.gps, frame->block.gpsSigma);
        matchAcrossStrips(*frame);
        // Its pairs with the frames before it join the window's tracks.
        for (int earlier : frame->pairedWith) {
            const auto pair = pairs_.find({earlier, frame->index});
            if (pair == pairs_.end()) continue;
            for (const auto& [a, b] : pair->second.inliers) tracks_.join(earlier, a, frame->index, b);
        }
        Frame* previous = previousOf(*frame);
        startCentre(*frame, previous);
        startRotation(*frame, previous);
        std::vector<Frame*> block;
        for (auto& [i, f] : frames_)
            if (i <= frame->index) block.push_back(f.get());
        adjust(block, Adjustment::Window, true);
        // Every frame before it keeps its pose from here on; one placed
        // loosely, once the frames after it that it is matched with have joined.
        for (Frame* f : block)
            if (f != frame && !f->settled && !(f->loose && frame->index - f->index < settings_.neighbours)) settle(*f);
        if (released_) {
            handOnSettled();
        } else {
            int held = 0;
            for (auto& [i, f] : frames_) held += f->settled ? 1 : 0;
            if (gpsSeen_.spread() >= kSettledScaleSpread || held >= std::max(1, settings_.maxHeld)) release();
        }
    }
}

void LiveFrontEnd::matchAcrossStrips(Frame& frame) {
    // Frames of the window beside this one on another strip (by the GPS,
    // within most of a footprint), as a file dataset's are: strips matched
    // only along themselves each take their own depth.
    if (!frame.hasGps || settings_.crossStripPartners <= 0) return;
    const double depth = medianTrackDepth();
    if (depth <= 0.0) return;
    const BlockCamera& c = cameras_[static_cast<size_t>(frame.block.camera)];
    // The window's depths in its own frame; the GPS in metres.
    const double footprint = liveScale_ * depth * std::max(c.width, c.height) / c.values[0];
    std::vector<std::pair<double, Frame*>> near = framesBeside(frame, footprint);
    near.erase(std::remove_if(near.begin(), near.end(), [](const auto& n) { return !n.second->hasGps; }), near.end());
    near.resize(std::min(near.size(), static_cast<size_t>(settings_.crossStripPartners + 1)));
    std::vector<FoundPair> found(near.size());
    cv::parallel_for_(cv::Range(0, static_cast<int>(near.size())), [&](const cv::Range& r) {
        for (int k = r.start; k < r.end; ++k)
            found[static_cast<size_t>(k)] = pairOf(frame, *near[static_cast<size_t>(k)].second);
    });
    int partners = 0;
    for (size_t k = 0; k < near.size() && partners < settings_.crossStripPartners; ++k)
        if (takePair(frame, *near[k].second, found[k])) ++partners;
}

void LiveFrontEnd::settle(Frame& f) {
    f.settled = true;
    if (released_) {
        correctWindow(anchor_.settle(anchorSample(f)));
        return;
    }
    gpsFit_.add(f.block.centre, f.block.gps, f.block.gpsSigma);
    gpsFit_.solve(liveScale_, liveOffset_);
}

WindowAnchor::Sample LiveFrontEnd::anchorSample(const Frame& f) const {
    WindowAnchor::Sample s;
    s.centre = f.block.centre;
    if (f.hasGps) {
        s.gps = f.block.gps;
        s.gpsSigma = f.block.gpsSigma;
    }
    // The gimbal's attitude against the window's: the turn that takes the
    // window's frame to the local one.
    if (f.gimbal && f.block.attitudePrior && !f.block.viewOnly && f.block.attitudeSigma > 0) {
        cv::Matx33d recorded;
        cv::Rodrigues(f.block.attitude, recorded);
        cv::Rodrigues(recorded.t() * f.block.worldToCamera(), s.turn);
        s.turnSigma = f.block.attitudeSigma;
    }
    return s;
}

void LiveFrontEnd::correctWindow(const WindowCorrection& c) {
    for (auto& [i, f] : frames_) {
        f->block.centre = c.point(f->block.centre);
        f->block.setWorldToCamera(c.worldToCamera(f->block.worldToCamera()));
    }
    for (auto& [id, track] : tracks_.all())
        if (track.triangulated) track.point = c.point(track.point);
}

void LiveFrontEnd::release() {
    // The held frames, taken from the window's frame to the GPS by the fit
    // so far, are adjusted together with their GPS as recorded, as a file
    // dataset is (the calibration kept); their frame is the window's from
    // here on.
    released_ = true;
    WindowCorrection toGps;
    toGps.scale = liveScale_;
    toGps.shift = liveOffset_;
    correctWindow(toGps);
    std::vector<Frame*> block;
    int settled = 0;
    for (auto& [i, f] : frames_) {
        if (i > lastTaken_) break;
        block.push_back(f.get());
        settled += f->settled ? 1 : 0;
    }
    liveScale_ = 1.0;
    liveOffset_ = cv::Vec3d(0, 0, 0);
    adjust(block, Adjustment::Whole, true);
    std::vector<WindowAnchor::Sample> samples;
    for (Frame* f : block)
        if (f->settled) samples.push_back(anchorSample(*f));
    anchor_.start(samples);
    const double spread = gpsSeen_.spread();
    FW_LOG(Info) << "Live scale from the GPS of " << block.size() << " frames (to about "
                 << (spread > 0 ? 100.0 / std::sqrt(spread) : 100.0) << " %): " << settled << " frames handed on.";
    handOnSettled();
}

void LiveFrontEnd::handOnSettled() {
    // In flight order: a frame that stays free holds back those after it.
    for (auto& [i, f] : frames_) {
        if (!f->settled) break;
        if (f->published) continue;
        std::shared_ptr<fw::MapFrame> out = handOn(*f);
        if (out && owner_) owner_->handle(zel::events::kFrameLocated, out);
    }
}

void LiveFrontEnd::finish() {
    // A job that can keep nothing more gets none of the frames held.
    if (!ownerGoesOn()) {
        frames_.clear();
        return;
    }
    takeDecided(judge_.finish());
    if (!frames_.empty()) {
        for (auto& [i, f] : frames_)
            if (!f->settled) settle(*f);
        if (released_)
            handOnSettled();
        else
            release();
    }
    frames_.clear();
}

void FrontEnd::GpsFit::add(const cv::Vec3d& centre, const cv::Vec3d& gps, const cv::Vec3d& sigma) {
    for (int k = 0; k < 3; ++k)
        if (!(sigma[k] > 0)) return;
    samples.push_back({centre, gps, sigma});
}

double FrontEnd::GpsFit::spread() const {
    cv::Vec3d weight(0, 0, 0), sum(0, 0, 0), squares(0, 0, 0);
    for (const Sample& p : samples)
        for (int k = 0; k < 3; ++k) {
            const double w = 1.0 / (p.sigma[k] * p.sigma[k]);
            weight[k] += w;
            sum[k] += w * p.centre[k];
            squares[k] += w * p.centre[k] * p.centre[k];
        }
    double variance = 0.0;
    for (int k = 0; k < 3; ++k)
        if (weight[k] > 0) variance += squares[k] - sum[k] * sum[k] / weight[k];
    return variance;
}

void FrontEnd::GpsFit::solve(double& scale, cv::Vec3d& offset) const {
    // Weighted least squares, reweighted: a position far off the others'
    // fit (in its own standard deviations) counts less and less.
    std::vector<double> robust(samples.size(), 1.0);
    scale = 1.0;
    offset = cv::Vec3d(0, 0, 0);
    for (int round = 0; round < 8; ++round) {
        cv::Vec3d weight(0, 0, 0), sumC(0, 0, 0), sumG(0, 0, 0), sumCG(0, 0, 0), sumCC(0, 0, 0);
        for (size_t i = 0; i < samples.size(); ++i)
            for (int k = 0; k < 3; ++k) {
                const Sample& p = samples[i];
                const double w = robust[i] / (p.sigma[k] * p.sigma[k]);
                weight[k] += w;
                sumC[k] += w * p.centre[k];
                sumG[k] += w * p.gps[k];
                sumCG[k] += w * p.centre[k] * p.gps[k];
                sumCC[k] += w * p.centre[k] * p.centre[k];
            }
        double covariance = 0.0, variance = 0.0;
        for (int k = 0; k < 3; ++k)
            if (weight[k] > 0) {
                covariance += sumCG[k] - sumC[k] * sumG[k] / weight[k];
                variance += sumCC[k] - sumC[k] * sumC[k] / weight[k];
            }
        // The scale's standard deviation is about 1 / sqrt(variance).
        scale = variance > kMinScaleSpread && covariance > 0 ? covariance / variance : 1.0;
        for (int k = 0; k < 3; ++k) offset[k] = weight[k] > 0 ? (sumG[k] - scale * sumC[k]) / weight[k] : 0.0;
        for (size_t i = 0; i < samples.size(); ++i) {
            const Sample& p = samples[i];
            double r2 = 0.0;
            for (int k = 0; k < 3; ++k) {
                const double r = (scale * p.centre[k] + offset[k] - p.gps[k]) / p.sigma[k];
                r2 += r * r;
            }
            robust[i] = 1.0 / (1.0 + r2 / (kGpsLossSigmas * kGpsLossSigmas));
        }
    }
}

}  // namespace sfm
