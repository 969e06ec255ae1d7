/*
 * Keeps the node tree: each Node holds its output items and progress record under separate mutexes
 * and pushes every change up by calling setOutputs or updateChildProgress on its parent. Nodes
 * reach one another only through shared NodeLinks, and each such call goes through a Visit, which
 * counts the call on the link so that a node being destroyed can close its link and wait for calls
 * in flight. Write, go-on and write-failure checks are found the same way, asking up the parents
 * until a node has its own. Chain adds a list of child links it can stop.
 */
#include "zel/node.h"

#include "zel/wall_clock.h"

#include <condition_variable>
#include <utility>

namespace zel {

// How other nodes reach a node: the node while it is open, with a count of
// the calls in flight into it.
class NodeLink {
public:
    // Others hold the link by shared_ptr, so it outlives its node; only node_ becomes null, at
    // close.
    explicit NodeLink(Node* node) : node_(node) {}

    // The node, counted as called, or null once the link is closed.
    Node* enter() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Each non-null return must be paired with one leave, or close waits for ever; Visit does
        // the pairing.
        if (!node_) return nullptr;
        ++calls_;
        return node_;
    }
    void leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the last call in flight wakes close: with two Visits inside, the count goes 2, 1,
        // then 0 and notifies.
        if (--calls_ == 0) idle_.notify_all();
    }
    // No new call gets through; returns once the calls in flight have returned.
    void close() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Nulled under the mutex before the wait, so no enter can raise the count again and the
        // wait only sees it fall.
        node_ = nullptr;
        idle_.wait(lock, [this] { return calls_ == 0; });
    }
    bool open() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return node_ != nullptr;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    Node* node_;
    int calls_ = 0;
};

namespace {

// One call into the node behind a link; empty when the node has gone.
class Visit {
public:
    explicit Visit(std::shared_ptr<NodeLink> link)
        : link_(std::move(link)), node_(link_ ? link_->enter() : nullptr) {}
    ~Visit() {
        if (node_) link_->leave();
    }
    Visit(const Visit&) = delete;
    Visit& operator=(const Visit&) = delete;

    Node* operator->() const { return node_; }
    explicit operator bool() const { return node_ != nullptr; }

private:
    std::shared_ptr<NodeLink> link_;
    Node* node_;
};

// A total of 0 would turn the whole record into inf or NaN.
double fraction(double value, double total) { return total != 0.0 ? value / total : 0.0; }

}  // namespace

Node::Node(std::string name, Node* parent)
    : name_(std::move(name)), self_(std::make_shared<NodeLink>(this)), parent_(parent ? parent->self_ : nullptr) {}

Node::~Node() {
    // Closed first, so no child or chain call can add items between the stamping and the clear
    // below.
    detach();
    finishOutputs();
    std::lock_guard<std::mutex> lock(outputMutex_);
    outputs_.clear();
}

void Node::detach() {
    self_->close();
    std::lock_guard<std::mutex> lock(parentMutex_);
    // Later climbs copy a null link, and their Visit is empty.
    parent_.reset();
}

bool Node::hasParent() const {
    std::shared_ptr<NodeLink> parent;
    {
        std::lock_guard<std::mutex> lock(parentMutex_);
        parent = parent_;
    }
    // A parent that has detached leaves its link here but closed, so both tests are needed.
    return parent && parent->open();
}

void Node::stop() { stopped_.store(true); }

bool Node::mergeLocked(const std::shared_ptr<OutputItem>& item) { return mergeItem(outputs_, item); }

void Node::climbOutputs(std::unique_lock<std::mutex>& lock) {
    // Clones, not the stored objects: this node goes on updating those in
    // place under its own mutex while the parent reads what it is handed.
    std::vector<std::shared_ptr<OutputItem>> copy;
    copy.reserve(outputs_.size());
    for (const auto& item : outputs_) copy.push_back(item->clone());
    // Released before the parent is reached, so this thread never holds two nodes' mutexes; the
    // parent's setOutputs takes its own.
    lock.unlock();
    std::shared_ptr<NodeLink> link;
    {
        std::lock_guard<std::mutex> parentLock(parentMutex_);
        link = parent_;
    }
    // While this Visit lives, a parent being destroyed waits in close until setOutputs returns.
    Visit parent(std::move(link));
    if (parent) parent->setOutputs(std::move(copy));
}

void Node::climbProgress(const ProgressNode& record) {
    std::shared_ptr<NodeLink> link;
    {
        std::lock_guard<std::mutex> parentLock(parentMutex_);
        link = parent_;
    }
    Visit parent(std::move(link));
    if (parent) parent->updateChildProgress(record);
}

bool Node::setOutput(std::shared_ptr<OutputItem> item) {
    std::unique_lock<std::mutex> lock(outputMutex_);
    // Climbs only when the merge changed something, yet returns true either way.
    if (mergeLocked(item)) climbOutputs(lock);
    return true;
}

bool Node::keepOutput(std::shared_ptr<OutputItem> item) {
    std::lock_guard<std::mutex> lock(outputMutex_);
    return mergeLocked(item);
}

bool Node::setOutputs(std::vector<std::shared_ptr<OutputItem>> items) {
    std::unique_lock<std::mutex> lock(outputMutex_);
    bool changed = false;
    // mergeLocked runs before the ||, so every item is merged even after one has changed.
    for (const auto& item : items) changed = mergeLocked(item) || changed;
    if (changed) climbOutputs(lock);
    return changed;
}

bool Node::setProgress(double value, double total) {
    std::unique_lock<std::mutex> lock(progressMutex_);
    // A node without a named record has no stage to report; nothing climbs.
    if (progress_.name.empty()) return false;
    progress_.value = value;
    // With a total of 10 kept, setProgress(5, 0) reports 5 of 10.
    if (total > 0.0) progress_.total = total;
    progress_.time = wallClockSeconds();
    const ProgressNode copy = progress_;
    lock.unlock();
    climbProgress(copy);
    return true;
}

bool Node::updateChildProgress(const ProgressNode& child) {
    std::unique_lock<std::mutex> lock(progressMutex_);
    bool changed = false;
    for (auto& entry : progress_.children) {
        if (entry.name != child.name) continue;
        if (entry.value < 0.0) entry.value = 0.0;
        entry.time = child.time;
        entry.value = child.value;
        entry.total = child.total;
        entry.children = child.children;
        changed = true;
    }
    // A record naming no stage of this node changes nothing and does not climb.
    if (!changed) return false;
    if (progress_.children.size() == 1) {
        // One stage passes straight through: a child at 30 of 60 makes this node 30 of 60.
        progress_.value = progress_.children.front().value;
        progress_.total = progress_.children.front().total;
    } else {
        // The weighted sum of the stages' fractions, taken afresh each time
        // (the same as adding each stage's weighted change): no rounding
        // accumulates, so complete stages give exactly their weights' sum.
        double value = 0.0;
        // With weights 0.25 and 0.75, stages at 10/10 and 5/10 give 0.25 + 0.375 = 0.625 of 1; a
        // negative value counts as 0.
        for (const auto& entry : progress_.children)
            value += static_cast<double>(entry.weight) * fraction(entry.value < 0.0 ? 0.0 : entry.value, entry.total);
        progress_.value = value;
        progress_.total = 1.0;
    }
    progress_.time = wallClockSeconds();
    const ProgressNode copy = progress_;
    lock.unlock();
    climbProgress(copy);
    return true;
}

ProgressNode Node::progress() const {
    std::lock_guard<std::mutex> lock(progressMutex_);
    return progress_;
}

// Replaces the whole record, its stages and their weights too, without climbing;
// updateChildProgress matches stages by these names.
void Node::setProgressRecord(const ProgressNode& record) {
    std::lock_guard<std::mutex> lock(progressMutex_);
    progress_ = record;
}

std::vector<std::shared_ptr<OutputItem>> Node::outputs() const {
    std::lock_guard<std::mutex> lock(outputMutex_);
    std::vector<std::shared_ptr<OutputItem>> copies;
    copies.reserve(outputs_.size());
    for (const auto& item : outputs_) copies.push_back(item->clone());
    return copies;
}

bool Node::finishOutputs(const std::function<bool(const OutputItem&)>& accept) {
    std::lock_guard<std::mutex> lock(outputMutex_);
    bool any = false;
    for (auto& item : outputs_) {
        // Empty slots and items not being updated are left as they are.
        if (!item || item->state != ItemState::Updating) continue;
        if (accept && !accept(*item)) continue;
        item->state = ItemState::Finished;
        item->time = wallClockSeconds();
        any = true;
    }
    return any;
}

template <typename Check>
Check Node::inherited(Check Node::*own, Check (Node::*ofParent)() const) const {
    {
        // The node's own check is copied, and the mutex released, before any parent is asked.
        std::lock_guard<std::mutex> lock(writeCheckMutex_);
        if (this->*own) return this->*own;
    }
    std::shared_ptr<NodeLink> link;
    {
        std::lock_guard<std::mutex> parentLock(parentMutex_);
        link = parent_;
    }
    Visit parent(std::move(link));
    // The parent asks its own parent in turn; a root without a check yields an empty function.
    return parent ? (parent.operator->()->*ofParent)() : Check();
}

WriteCheck Node::writeCheck() const { return inherited(&Node::writeCheck_, &Node::writeCheck); }

void Node::setWriteCheck(WriteCheck check) {
    std::lock_guard<std::mutex> lock(writeCheckMutex_);
    writeCheck_ = std::move(check);
}

GoOnCheck Node::goOnCheck() const { return inherited(&Node::goOnCheck_, &Node::goOnCheck); }

bool Node::mayGoOn() const {
    const GoOnCheck check = goOnCheck();
    // Without a check, work may go on.
    return !check || check(true);
}

bool Node::givenUp() const {
    const GoOnCheck check = goOnCheck();
    // Without a check, nothing was given up; the check is asked without looking.
    return check && !check(false);
}

void Node::setGoOnCheck(GoOnCheck check) {
    std::lock_guard<std::mutex> lock(writeCheckMutex_);
    goOnCheck_ = std::move(check);
}

WriteFailed Node::writeFailed() const { return inherited(&Node::writeFailed_, &Node::writeFailed); }

void Node::setWriteFailed(WriteFailed report) {
    std::lock_guard<std::mutex> lock(writeCheckMutex_);
    writeFailed_ = std::move(report);
}

Chain::Chain(std::string name, Node* parent) : Node(std::move(name), parent) {}

Chain::~Chain() = default;

void Chain::handle(const std::string&, std::shared_ptr<fw::GObject>) {}

void Chain::stopAll() {
    // Copied so the children's stop calls run without childrenMutex_ held.
    std::vector<std::shared_ptr<NodeLink>> links;
    {
        std::lock_guard<std::mutex> lock(childrenMutex_);
        links = children_;
    }
    for (auto& link : links) {
        // A child destroyed meanwhile is skipped; one being destroyed waits in close until its
        // stop returns.
        Visit child(link);
        if (child) child->stop();
    }
    stop();
}

void Chain::addChild(Node* child) {
    // A null child is ignored; links of destroyed children stay in the list, and childCount counts
    // only the open ones.
    if (!child) return;
    std::lock_guard<std::mutex> lock(childrenMutex_);
    children_.push_back(child->self_);
}

size_t Chain::childCount() const {
    std::lock_guard<std::mutex> lock(childrenMutex_);
    size_t n = 0;
    for (const auto& link : children_)
        if (link->open()) ++n;
    return n;
}

}  // namespace zel
