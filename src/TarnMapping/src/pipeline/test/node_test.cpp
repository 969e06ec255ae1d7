// Output items and progress climbing the node tree.
#include "zel/node.h"
#include "zel/tileset.h"
#include "zel/wall_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

using namespace zel;

namespace {

// Builds a TfTileset with the given name, time and state. The default Updating stands for an item
// still being produced.
std::shared_ptr<Tileset> item(const std::string& name, double time, ItemState state = ItemState::Updating) {
    auto t = std::make_shared<TfTileset>("dom");
    t->name = name;
    t->time = time;
    t->state = state;
    return t;
}

// Members are built in declaration order, so each parent exists before the child that points at
// it. Destruction runs in reverse, so every child goes before its parent.
struct Tree {
    Chain root{"Mapper", nullptr};
    Chain middle{"Handler", &root};
    Node leaf{"Writer", &middle};
};

}  // namespace

TEST(NodeOutputs, NewNameIsClonedIntoEveryLevel) {
    Tree tree;
    auto produced = item("dom_01", 10.0);
    EXPECT_TRUE(tree.leaf.setOutput(produced));
    // Each pass checks one level, from the producing leaf up to the root.
    for (Node* n : {static_cast<Node*>(&tree.leaf), static_cast<Node*>(&tree.middle), static_cast<Node*>(&tree.root)}) {
        auto list = n->outputs();
        ASSERT_EQ(list.size(), 1u) << n->name();
        EXPECT_EQ(list[0]->name, "dom_01");
        // Each level keeps its own copy, never the producer's object.
        EXPECT_NE(list[0].get(), produced.get());
        EXPECT_EQ(list[0]->time, 10.0);
    }
    // A change to the producer's object reaches nobody until published.
    produced->time = 11.0;
    // The root's copy was made at the setOutput call, so the later change to `produced` does not
    // reach it.
    EXPECT_EQ(tree.root.outputs()[0]->time, 10.0);
}

TEST(NodeOutputs, OnlyStrictlyNewerItemsReplaceAndClimb) {
    Tree tree;
    tree.leaf.setOutput(item("dom_01", 10.0));
    // Same time and older time: ignored, nothing climbs.
    auto same = item("dom_01", 10.0, ItemState::Finished);
    EXPECT_TRUE(tree.leaf.setOutput(same));
    EXPECT_TRUE(tree.leaf.setOutput(item("dom_01", 9.0, ItemState::Finished)));
    // The Finished items at time 10.0 and 9.0 did not replace the stored one, so the state is
    // still Updating at both ends.
    EXPECT_EQ(tree.leaf.outputs()[0]->state, ItemState::Updating);
    EXPECT_EQ(tree.root.outputs()[0]->state, ItemState::Updating);
    // Newer: assigned in place at every level.
    auto newer = item("dom_01", 10.001, ItemState::Finished);
    newer->location = "/tiles";
    tree.leaf.setOutput(newer);
    auto top = tree.root.outputs();
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0]->state, ItemState::Finished);
    // The cast throws std::bad_cast unless the root's copy is a Tileset. Its location shows that
    // fields of the derived type climbed too.
    EXPECT_EQ(dynamic_cast<Tileset&>(*top[0]).location, "/tiles");
}

TEST(NodeOutputs, ListsKeepFirstAppearanceOrderAndParentGetsWholeList) {
    Tree tree;
    tree.leaf.setOutput(item("dsm_01", 1.0));
    tree.leaf.setOutput(item("dom_01", 1.0));
    // A newer dsm_01 updates the first entry in place, so the order stays dsm_01 then dom_01.
    tree.leaf.setOutput(item("dsm_01", 2.0));
    auto top = tree.root.outputs();
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0]->name, "dsm_01");
    EXPECT_EQ(top[0]->time, 2.0);
    EXPECT_EQ(top[1]->name, "dom_01");
    // A sibling's items merge beside them.
    Node sibling("Cloud", &tree.middle);
    // A Tileset3D joins the same lists as the TfTilesets.
    auto cloud = std::make_shared<Tileset3D>();
    cloud->name = "pointcloud_01";
    cloud->time = 1.0;
    sibling.setOutput(cloud);
    // The three items are dsm_01 and dom_01 from the leaf plus pointcloud_01 from the sibling.
    EXPECT_EQ(tree.root.outputs().size(), 3u);
}

TEST(NodeOutputs, SetOutputsReportsWhetherAnythingChanged) {
    Node root("Mapper", nullptr);
    // Both names are new, so the result is true.
    EXPECT_TRUE(root.setOutputs({item("a", 1.0), item("b", 1.0)}));
    // a has the same time and b is older, so nothing is replaced and the result is false.
    EXPECT_FALSE(root.setOutputs({item("a", 1.0), item("b", 0.5)}));
    // Only b is newer, and one replacement is enough for true.
    EXPECT_TRUE(root.setOutputs({item("a", 1.0), item("b", 1.5)}));
    // An empty list changes nothing, so the result is false.
    EXPECT_FALSE(root.setOutputs({}));
    EXPECT_TRUE(root.setOutput(item("a", 0.0)));  // true in every case
}

namespace {

// An item that notes its name and state when it is destroyed; its clones
// note theirs too, so the items a node stores can be watched as it ends.
struct NotedItem : OutputItem {
    using Notes = std::vector<std::pair<std::string, ItemState>>;
    // The notes are shared through a shared_ptr, so every clone writes into the test's one vector.
    std::shared_ptr<Notes> notes;
    NotedItem(std::string itemName, ItemState itemState, std::shared_ptr<Notes> to) : notes(std::move(to)) {
        name = std::move(itemName);
        state = itemState;
        time = 1.0;
    }
    // The defaulted copy shares the notes pointer, so clones note their destruction too.
    NotedItem(const NotedItem&) = default;
    // The destructor records the state at the moment of destruction, so a state changed by the
    // node before it lets go of the item is what gets noted.
    ~NotedItem() override { notes->emplace_back(name, state); }
    // The nodes store what clone returns, so the copies each level keeps are NotedItems too.
    std::shared_ptr<OutputItem> clone() override { return std::make_shared<NotedItem>(*this); }
};

}  // namespace

TEST(NodeOutputs, DestructionFinishesOnlyItsOwnUpdatingItems) {
    auto notes = std::make_shared<NotedItem::Notes>();
    Node root("Mapper", nullptr);
    {
        Node leaf("Writer", &root);
        leaf.setOutput(std::make_shared<NotedItem>("dom_01", ItemState::Updating, notes));
        leaf.setOutput(std::make_shared<NotedItem>("dsm_01", ItemState::New, notes));
        // Clearing drops the notes from the producers' objects, which were already destroyed by
        // now.
        notes->clear();  // from here on, only what the leaf's end destroys
    }
    // The leaf's own items, as it destroyed them: Updating turned Finished.
    ASSERT_EQ(notes->size(), 2u);
    // dom_01 was Updating, and the leaf's end turned it Finished before destroying it.
    EXPECT_EQ((*notes)[0], std::make_pair(std::string("dom_01"), ItemState::Finished));
    // dsm_01 was New, and it is left as it was.
    EXPECT_EQ((*notes)[1], std::make_pair(std::string("dsm_01"), ItemState::New));
    auto top = root.outputs();
    ASSERT_EQ(top.size(), 2u);
    // The leaf's end finished only its own copies. Nothing climbed to the root.
    EXPECT_EQ(top[0]->state, ItemState::Updating);  // the root's clones keep their state
    EXPECT_EQ(top[1]->state, ItemState::New);
}

TEST(NodeOutputs, FinishOutputsStampsOnlyUpdatingItems) {
    Node p("Writer", nullptr);
    p.setOutput(item("dom_01", 1.0, ItemState::Updating));
    p.setOutput(item("dsm_01", 1.0, ItemState::New));
    // The result is true because dom_01 was Updating.
    EXPECT_TRUE(p.finishOutputs());
    auto list = p.outputs();
    EXPECT_EQ(list[0]->state, ItemState::Finished);
    // The finished item is stamped with a time later than its old 1.0.
    EXPECT_GT(list[0]->time, 1.0);
    // An item that is New keeps both its state and its time.
    EXPECT_EQ(list[1]->state, ItemState::New);
    EXPECT_EQ(list[1]->time, 1.0);
    EXPECT_FALSE(p.finishOutputs());  // nothing is still updating
}

TEST(NodeLinks, ChildOutlivingItsParentReportsToNobody) {
    auto parent = std::make_unique<Chain>("Handler", nullptr);
    // The parent's record holds an entry named "W", which matches the child's record, so the
    // child's progress has somewhere to land.
    parent->setProgressRecord(ProgressNode("Handler", 0.0, 1.0, 1.0f, -1.0, {ProgressNode("W", 0.0, 1.0, 1.0f, -1.0)}));
    Node child("Writer", parent.get());
    child.setProgressRecord(ProgressNode("W", 0.0, 4.0, 1.0f, -1.0));
    // addChild puts the child in the parent's list, which childCount reports.
    parent->addChild(&child);
    EXPECT_TRUE(child.hasParent());
    EXPECT_EQ(parent->childCount(), 1u);
    // Destroying the parent clears the child's link, as hasParent shows next.
    parent.reset();
    EXPECT_FALSE(child.hasParent());
    // Nothing is written through the gone parent (AddressSanitizer would see it).
    EXPECT_TRUE(child.setOutput(item("dom_01", 5.0)));
    EXPECT_TRUE(child.setProgress(2.0, -1.0));
    EXPECT_EQ(child.outputs().size(), 1u);
}

TEST(NodeLinks, DestroyedChildLeavesItsChain) {
    struct Recorder : Node {
        Recorder(std::vector<std::string>& log, const std::string& name, Node* parent) : Node(name, parent), log_(log) {}
        ~Recorder() override { detach(); }
        void stop() override {
            log_.push_back(name());
            Node::stop();
        }
        std::vector<std::string>& log_;
    };
    std::vector<std::string> log;
    Chain chain("C", nullptr);
    Recorder kept(log, "kept", &chain);
    chain.addChild(&kept);
    {
        Recorder gone(log, "gone", &chain);
        chain.addChild(&gone);
        EXPECT_EQ(chain.childCount(), 2u);
    }
    EXPECT_EQ(chain.childCount(), 1u);
    chain.stopAll();
    // Only "kept" is logged, so stopAll reached no destroyed child.
    EXPECT_EQ(log, (std::vector<std::string>{"kept"}));
}

// The root's write check reaches every node below it; a node without a root
// that has one gets none, and a child whose parent has gone gets none.
TEST(NodeLinks, WriteCheckComesFromTheNearestNodeUpTheTreeThatHasOne) {
    struct Root : Chain {
        // The write check is set in the constructor, before any child exists.
        explicit Root(WriteCheck check) : Chain("Mapper", nullptr) { setWriteCheck(std::move(check)); }
    };
    std::vector<std::string> asked;
    auto root = std::make_unique<Root>([&asked](const std::string& path) {
        asked.push_back(path);
        // The check records every path it is asked about and refuses only "refused".
        return path != "refused";
    });
    Chain middle("Handler", root.get());
    Node leaf("Writer", &middle);
    // The leaf has no check of its own and gets the root's through middle.
    const WriteCheck check = leaf.writeCheck();
    ASSERT_TRUE(check);
    EXPECT_TRUE(check("dom/19"));
    EXPECT_FALSE(check("refused"));
    // Both calls reached the root's function, in the order they were made.
    EXPECT_EQ(asked, (std::vector<std::string>{"dom/19", "refused"}));
    // Tree's root never set a check, so the leaf's check is empty and tests false.
    EXPECT_FALSE(Tree().leaf.writeCheck());
    root.reset();
    // The link to the destroyed root is gone, so the leaf finds no check.
    EXPECT_FALSE(leaf.writeCheck());
    // A check taken before the root went stays the root's.
    EXPECT_TRUE(check("dsm/19"));
}

// The root's go-on check answers every node below it: mayGoOn looks,
// givenUp does not. Without a root that has one, the work goes on.
TEST(NodeLinks, GoOnCheckComesFromTheRootAndLooksOnlyWhenAskedTo) {
    struct Root : Chain {
        explicit Root(GoOnCheck check) : Chain("Mapper", nullptr) { setGoOnCheck(std::move(check)); }
    };
    std::vector<bool> looks;
    bool lost = false;
    // The check records the look flag it was given and answers !lost.
    auto root = std::make_unique<Root>([&](bool look) {
        looks.push_back(look);
        return !lost;
    });
    Chain middle("Handler", root.get());
    Node leaf("Writer", &middle);
    // mayGoOn asks with look = true.
    EXPECT_TRUE(leaf.mayGoOn());
    // givenUp asks with look = false and returns the negation of the answer.
    EXPECT_FALSE(leaf.givenUp());
    lost = true;
    // Asked from middle, the answer is the same root check, which now says lost.
    EXPECT_TRUE(middle.givenUp());
    EXPECT_FALSE(leaf.mayGoOn());
    // The looks are traced call by call: mayGoOn gave true, the two givenUp calls gave false, and
    // the last mayGoOn gave true.
    EXPECT_EQ(looks, (std::vector<bool>{true, false, false, true}));
    const GoOnCheck check = leaf.goOnCheck();
    ASSERT_TRUE(check);
    EXPECT_FALSE(Tree().leaf.goOnCheck());
    // With no go-on check anywhere, the work goes on and nothing is given up.
    EXPECT_TRUE(Tree().leaf.mayGoOn());
    EXPECT_FALSE(Tree().leaf.givenUp());
    root.reset();
    EXPECT_TRUE(leaf.mayGoOn());
    EXPECT_FALSE(leaf.givenUp());
    // The copy taken earlier still calls the root's lambda, which now returns !lost, that is
    // false.
    EXPECT_FALSE(check(false));
}

TEST(NodeProgress, UnnamedRecordRefusesAndNamedStoresValue) {
    Node n("Writer", nullptr);
    // A node with no record refuses, and its progress keeps value and time at -1.
    EXPECT_FALSE(n.setProgress(1.0, 2.0));
    EXPECT_EQ(n.progress().value, -1.0);
    EXPECT_EQ(n.progress().time, -1.0);
    n.setProgressRecord(ProgressNode("Map Fusion", 0.0, 10.0, 1.0f, -1.0));
    EXPECT_TRUE(n.setProgress(5.0, -1.0));
    EXPECT_EQ(n.progress().value, 5.0);
    EXPECT_EQ(n.progress().total, 10.0);
    // The stamp is a wall-clock time in seconds, not a count of calls.
    EXPECT_GT(n.progress().time, 1.6e9);
    // A total of 0 (or -1) keeps the stored 10. A positive total such as 20 replaces it.
    EXPECT_TRUE(n.setProgress(6.0, 0.0));
    EXPECT_EQ(n.progress().total, 10.0);
    EXPECT_TRUE(n.setProgress(6.0, 20.0));
    EXPECT_EQ(n.progress().total, 20.0);
}

TEST(NodeProgress, WeightedStagesOfTheMappingTable) {
    Chain job("Mapper", nullptr);
    job.setProgressRecord(mappingStages());
    Node locate("Locate", &job);
    locate.setProgressRecord(ProgressNode("Locate", -1.0, 1.0, 1.0f, -1.0));
    Node fusion("Map Fusion", &job);
    fusion.setProgressRecord(ProgressNode("Map Fusion", 0.0, 10.0, 1.0f, -1.0));

    locate.setProgress(5.0, 10.0);
    ProgressNode p = job.progress();
    EXPECT_NEAR(p.value, 0.35, 1e-6);  // weights are floats
    EXPECT_EQ(p.total, 1.0);
    EXPECT_EQ(p.children[0].value, 5.0);
    EXPECT_EQ(p.children[0].total, 10.0);
    EXPECT_FLOAT_EQ(p.children[0].weight, 0.7f);

    fusion.setProgress(5.0, -1.0);
    // Locate is now at 10 of 10 and Map Fusion at 5 of 10 with weight 0.3, so the total is 0.7 +
    // 0.5 × 0.3 = 0.85.
    locate.setProgress(10.0, -1.0);
    EXPECT_NEAR(job.progress().value, 0.7 + 0.15, 1e-6);
    fusion.setProgress(10.0, -1.0);
    EXPECT_EQ(job.progress().value, 1.0);  // exactly: complete stages give their weights' sum
}

TEST(NodeProgress, StoredNegativeChildValueCountsAsZero) {
    Node parent("P", nullptr);
    parent.setProgressRecord(ProgressNode("P", 0.0, 1.0, 1.0f, -1.0,
                                          {ProgressNode("A", -1.0, 4.0, 0.5f, -1.0), ProgressNode("B", 0.0, 1.0, 0.5f, -1.0)}));
    // The update's weight of 1.0 does not replace the stored entry's 0.5.
    ProgressNode child("A", 2.0, 4.0, 1.0f, 7.0);
    EXPECT_TRUE(parent.updateChildProgress(child));
    ProgressNode p = parent.progress();
    // A is 2 of 4 and B is 0 of 1, each with weight 0.5, so 0.5 × 0.5 + 0 × 0.5 = 0.25.
    EXPECT_DOUBLE_EQ(p.value, 0.25);
    EXPECT_EQ(p.children[0].time, 7.0);
    EXPECT_FLOAT_EQ(p.children[0].weight, 0.5f);  // the entry keeps its own weight
}

TEST(NodeProgress, SingleChildIsTakenVerbatim) {
    Chain root("Mapper", nullptr);
    // The record has one entry, with weight 0.3 and total -1.
    root.setProgressRecord(ProgressNode("Mapping", 0.0, 1.0, 1.0f, -1.0, {ProgressNode("Map Fusion", 0.0, -1.0, 0.3f, -1.0)}));
    Node handler("Handler", &root);
    handler.setProgressRecord(ProgressNode("Map Fusion", 0.0, 8.0, 1.0f, -1.0));
    handler.setProgress(3.0, -1.0);
    // With one entry the root copies the handler's value 3 and total 8 as they are, instead of
    // weighting them to 3 / 8 × 0.3.
    EXPECT_EQ(root.progress().value, 3.0);
    EXPECT_EQ(root.progress().total, 8.0);
}

TEST(NodeProgress, UnknownChildNameChangesNothingAndStops) {
    Chain root("Mapper", nullptr);
    root.setProgressRecord(mappingStages());
    Node middle("M", &root);
    middle.setProgressRecord(ProgressNode("Locate", 0.0, 1.0, 1.0f, -1.0, {ProgressNode("X", 0.0, 1.0, 1.0f, -1.0)}));
    // The middle's record knows only "X", so "Y" is refused.
    EXPECT_FALSE(middle.updateChildProgress(ProgressNode("Y", 1.0, 1.0, 1.0f, 1.0)));
    EXPECT_EQ(root.progress().time, -1.0);
    // Neither time moved from -1, so nothing climbed to the root.
    EXPECT_EQ(middle.progress().time, -1.0);
}

TEST(NodeProgress, ZeroTotalDoesNotPoisonTheRecord) {
    Node parent("P", nullptr);
    parent.setProgressRecord(mappingStages());
    // The update is accepted, but with a total of 0 the Locate entry adds nothing. The value stays
    // 0.0 rather than the quotient 3 / 0.
    EXPECT_TRUE(parent.updateChildProgress(ProgressNode("Locate", 3.0, 0.0, 1.0f, 1.0)));
    EXPECT_EQ(parent.progress().value, 0.0);
}

TEST(NodeProgress, TimesAreStrictlyIncreasing) {
    Node n("Writer", nullptr);
    n.setProgressRecord(ProgressNode("W", 0.0, 1.0, 1.0f, -1.0));
    double last = -1.0;
    // 200 updates run back to back, so many fall within one millisecond and each must still get a
    // later stamp.
    for (int i = 0; i < 200; ++i) {
        n.setProgress(i, -1.0);
        const double t = n.progress().time;
        ASSERT_GT(t, last);
        // whole milliseconds
        EXPECT_NEAR(t * 1000.0, std::round(t * 1000.0), 1e-3);
        last = t;
    }
    // The forced steps never carried the stamps past the real clock.
    EXPECT_GT(wallClockSeconds(), last);
}

TEST(ChainStop, StopAllStopsChildrenThenItself) {
    struct Recorder : Node {
        Recorder(std::vector<std::string>& log, const std::string& name) : Node(name, nullptr), log_(log) {}
        void stop() override {
            log_.push_back(name());
            Node::stop();
        }
        std::vector<std::string>& log_;
    };
    std::vector<std::string> log;
    Chain chain("C", nullptr);
    Recorder a(log, "a"), b(log, "b");
    chain.addChild(&a);
    chain.addChild(&b);
    EXPECT_FALSE(chain.stopped());
    chain.stopAll();
    // The children are stopped in the order they were added.
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(a.stopped());
    // The chain itself is stopped after its children.
    EXPECT_TRUE(chain.stopped());
    chain.handle("frame_located", nullptr);  // the default does nothing
}
