/*
 * Loads a vocabulary tree from a little-endian binary stream and maps feature descriptors to words
 * by walking that tree from the root. load fills the nodes (parent links, weights, child lists),
 * the words table that maps word ids to node indices, and one descriptor block whose rows the
 * nodes view; any failed load resets the object to a default, empty vocabulary. transformToWord
 * and transformToWordAndNode descend the tree for one descriptor, and transformAll runs one of
 * them over every row to build a bag-of-words vector and, optionally, a node-to-row index.
 * sharedVocabulary keeps one process-wide instance in a cache and loads it under a mutex on first
 * use, from a named resource buffer or else from a file.
 */
#include "fw/vocabulary.h"

#include "fw/shown.h"

#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <mutex>
#include <sstream>

namespace fw {

namespace {

// The first eight bytes of every vocabulary stream must hold this value, or load fails.
constexpr uint64_t kSignature = 0x14b1863f81ULL;
// Upper bound on descriptor width accepted by load, which caps the bytes read per node row.
constexpr int32_t kMaxDescriptorCols = 65536;

// Little-endian readers; false when the stream ends early.
bool readBytes(std::istream& in, void* out, size_t n) {
    // gcount reports how many bytes the read really delivered, so a stream that ends early yields
    // false even though read itself does not throw.
    in.read(static_cast<char*>(out), std::streamsize(n));
    return size_t(in.gcount()) == n;
}

// Assembles the bytes least significant first, whatever the host byte order, for types up to eight
// bytes wide; a float is rebuilt from its 32 raw bits rather than converted as a number.
template <typename T>
bool readLE(std::istream& in, T& out) {
    unsigned char b[sizeof(T)];
    if (!readBytes(in, b, sizeof(T))) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t(b[i]) << (8 * i);
    if constexpr (std::is_same<T, float>::value) {
        const uint32_t bits = uint32_t(v);
        std::memcpy(&out, &bits, sizeof(out));
    } else {
        out = T(v);
    }
    return true;
}

// Counts set bits without a hardware instruction: sums bits in pairs, then in nibbles, then in
// bytes, and the final multiply adds every byte count into the top byte. Example: x = 0xFF gives
// 8.
int popcountPlain(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return int((x * 0x0101010101010101ULL) >> 56);
}

#if defined(__x86_64__) || defined(__i386__)
// The target attribute lets this one function use the popcnt instruction while the rest of the
// file is built for the baseline CPU.
__attribute__((target("popcnt"))) int popcountInstruction(uint64_t x) {
    return __builtin_popcountll(x);
}
// Checked once during static initialisation, so hamming picks its popcount path without querying
// the CPU on every call.
const bool kHasPopcnt = __builtin_cpu_supports("popcnt");
#else
int popcountInstruction(uint64_t x) { return popcountPlain(x); }
const bool kHasPopcnt = false;
#endif

// Hamming distance over words 64-bit blocks; memcpy reads each block without needing the byte
// pointers to be 8-byte aligned.
uint64_t hamming(const unsigned char* a, const unsigned char* b, int words) {
    uint64_t bits = 0;
    for (int i = 0; i < words; ++i) {
        uint64_t x, y;
        std::memcpy(&x, a + 8 * i, 8);
        std::memcpy(&y, b + 8 * i, 8);
        bits += uint64_t(kHasPopcnt ? popcountInstruction(x ^ y) : popcountPlain(x ^ y));
    }
    return bits;
}

// The negated comparison also catches NaN, so NaN and anything at or above 2^64 become the largest
// value; zero, negatives and fractions below 1 become 0, and other values are truncated.
uint64_t toUnsigned(double d) {
    if (!(d < 18446744073709551615.0)) return std::numeric_limits<uint64_t>::max();
    return d > 0 ? uint64_t(d) : 0;
}

}  // namespace

// Builds the scorer for the default scoring value, so even an unloaded vocabulary has one.
Vocabulary::Vocabulary() { makeScoring(); }

Vocabulary::~Vocabulary() = default;

size_t Vocabulary::size() const { return words.size(); }

bool Vocabulary::empty() const { return words.empty(); }

// Scoring values 0 to 5 select a scorer; any other value leaves scorer null, which transformAll
// treats as no normalisation.
void Vocabulary::makeScoring() {
    scorer.reset();
    switch (scoring) {
    case 0: scorer = std::make_shared<L1Scoring>(); break;
    case 1: scorer = std::make_shared<L2Scoring>(); break;
    case 2: scorer = std::make_shared<ChiSquareScoring>(); break;
    case 3: scorer = std::make_shared<KLScoring>(); break;
    case 4: scorer = std::make_shared<BhattacharyyaScoring>(); break;
    case 5: scorer = std::make_shared<DotProductScoring>(); break;
    default: break;
    }
}

// Assigning a fresh default object drops nodes, words and descriptors and rebuilds the default
// scorer.
void Vocabulary::clear() { *this = Vocabulary(); }

// A feature can be looked up only when a tree is loaded and the feature has data, at least one row
// and the same width and element type as the stored descriptors; only its first row is used.
bool Vocabulary::matches(const GImage& feature) const {
    return !nodes.empty() && feature.data && feature.rows >= 1 &&
           feature.cols == descriptors.cols && feature.type == descriptors.type;
}

// Binary descriptors use Hamming distance over 64-bit blocks; float descriptors use the squared
// Euclidean distance, with no square root taken.
double Vocabulary::distance(const unsigned char* a, const unsigned char* b) const {
    if (descriptors.type == CV_8UC1) return double(hamming(a, b, descriptors.cols / 8));
    float sum = 0;
    for (int i = 0; i < descriptors.cols; ++i) {
        float x, y;
        std::memcpy(&x, a + 4 * i, 4);
        std::memcpy(&y, b + 4 * i, 4);
        sum += (x - y) * (x - y);
    }
    return sum;
}

// Returns word 0 with weight 0 when the feature does not match this vocabulary.
void Vocabulary::transformToWord(const GImage& feature, uint64_t& word, float& weight) const {
    word = 0;
    weight = 0;
    if (!matches(feature)) return;
    uint64_t cur = 0;
    // Starting at root node 0, each step moves to the closest child until a node without children
    // is reached; that leaf supplies the word and its weight.
    while (nodes[cur].childCount > 0) {
        const Node& n = nodes[cur];
        uint64_t best = n.children[0];
        uint64_t bestDistance = std::numeric_limits<uint64_t>::max();
        for (int c = 0; c < n.childCount; ++c) {
            const uint64_t d = toUnsigned(distance(feature.data, nodes[n.children[c]].descriptor.data));
            // Strict comparison keeps the earliest child on ties; distances pass through
            // toUnsigned before being compared.
            if (d < bestDistance) {
                bestDistance = d;
                best = n.children[c];
            }
        }
        cur = best;
    }
    word = nodes[cur].wordId;
    weight = nodes[cur].weight;
}

// Same descent as transformToWord, but compares float distances and can also report the node
// passed at a chosen level above the leaves.
void Vocabulary::transformToWordAndNode(const GImage& feature, uint64_t& word, float& weight,
                                        uint64_t* node, int levelsUp) const {
    word = 0;
    weight = 0;
    if (node) *node = 0;
    if (!matches(feature)) return;
    // Levels count from the root's children as 1. Example: depth 4 and levelsUp 1 give nodeLevel
    // 3, so node is set to the node reached on the third step; when nodeLevel is 0 or less, or the
    // branch is shorter, node stays 0.
    const int64_t nodeLevel = int64_t(depth) - levelsUp;
    uint64_t cur = 0;
    int64_t level = 0;
    while (nodes[cur].childCount > 0) {
        const Node& n = nodes[cur];
        uint64_t best = n.children[0];
        float bestDistance = 3.4028235e38f;
        for (int c = 0; c < n.childCount; ++c) {
            const float d = float(distance(feature.data, nodes[n.children[c]].descriptor.data));
            if (d < bestDistance) {
                bestDistance = d;
                best = n.children[c];
            }
        }
        cur = best;
        if (++level == nodeLevel && node) *node = cur;
    }
    word = nodes[cur].wordId;
    weight = nodes[cur].weight;
}

// Word 0 for an empty vocabulary or a non-matching feature.
uint64_t Vocabulary::wordOf(const GImage& feature) const {
    if (empty()) return 0;
    uint64_t word;
    float weight;
    transformToWord(feature, word, weight);
    return word;
}

// Shared loop of the transform methods: rows is either a list of one-row images or null, in which
// case row i is carved out of image; descend supplies word, weight and node for each row.
template <typename Descend>
void Vocabulary::transformAll(size_t count, const GImage* rows, const GImage& image,
                              BowVector& bow, FeatureVector* fv, Descend descend) const {
    bow.clear();
    if (fv) fv->clear();
    if (empty()) return;
    int norm = 0;
    // Asks the scorer whether and how to normalise; a null scorer means no normalisation.
    const bool normalise = scorer && scorer->normalisation(norm);
    for (size_t i = 0; i < count; ++i) {
        // Views row i of image by offsetting its data by i rows of cols elements each.
        const GImage row = rows ? rows[i]
                                : GImage(1, image.cols, image.type,
                                         image.data + int64_t(i) * image.cols * image.elemSize(),
                                         false);
        uint64_t word = 0, node = 0;
        float weight = 0;
        descend(row, word, weight, node);
        // Rows whose leaf weight is 0, such as words zeroed by stopWords or non-matching rows, add
        // nothing to bow or fv.
        if (weight > 0) {
            // Weighting 0 or 1 sums the weights of repeated words; 2 or 3 stores them with
            // emplace; higher values add nothing to bow, though fv still records the row.
            if (weighting <= 1)
                bow[word] += weight;
            else if (weighting <= 3)
                bow.emplace(word, weight);
            // fv maps the node found at the chosen level to the indices of the rows that passed
            // through it.
            if (fv) (*fv)[node].push_back(uint32_t(i));
        }
    }
    if (normalise) {
        normaliseBowVector(bow, norm);
    } else if (weighting <= 1 && !bow.empty()) {
        const float n = float(bow.size());
        for (auto& e : bow) e.second /= n;
    }
}

void Vocabulary::transform(const GImage& features, BowVector& bow, FeatureVector& fv,
                           int levelsUp) const {
    // A matrix without data or rows is treated as zero features, which leaves bow and fv cleared.
    const size_t count = features.data && features.rows > 0 ? size_t(features.rows) : 0;
    transformAll(count, nullptr, features, bow, &fv,
                 [&](const GImage& f, uint64_t& w, float& wt, uint64_t& n) {
                     transformToWordAndNode(f, w, wt, &n, levelsUp);
                 });
}

void Vocabulary::transformRows(const std::vector<GImage>& features, BowVector& bow,
                               FeatureVector& fv, int levelsUp) const {
    // The rows are passed directly, so the image argument is an empty placeholder that
    // transformAll never slices.
    transformAll(features.size(), features.data(), GImage(), bow, &fv,
                 [&](const GImage& f, uint64_t& w, float& wt, uint64_t& n) {
                     transformToWordAndNode(f, w, wt, &n, levelsUp);
                 });
}

void Vocabulary::transformBoW(const GImage& features, BowVector& bow) const {
    const size_t count = features.data && features.rows > 0 ? size_t(features.rows) : 0;
    transformAll(count, nullptr, features, bow, nullptr,
                 [&](const GImage& f, uint64_t& w, float& wt, uint64_t&) {
                     transformToWord(f, w, wt);
                 });
}

// Climbs from the word's node through parent links levelsUp times, stopping early at root 0; an
// unknown word returns 0.
uint64_t Vocabulary::parentNode(uint64_t word, int levelsUp) const {
    if (word >= words.size()) return 0;
    uint64_t cur = words[word];
    // The cur != 0 test stops the climb at the root, since root 0 is the only node with no parent
    // that was read.
    for (int i = 0; i < levelsUp && cur != 0; ++i) cur = nodes[cur].parent;
    return cur;
}

// An out-of-range word yields an empty image.
GImage Vocabulary::wordDescriptor(uint64_t word) const {
    if (word >= words.size()) return GImage();
    return nodes[words[word]].descriptor;
}

float Vocabulary::wordWeight(uint64_t word) const {
    if (word >= words.size()) return 0;
    return nodes[words[word]].weight;
}

// Zeroes the weight of every word below minWeight so transformAll skips it; the count includes
// words that were already 0 when minWeight is positive.
int Vocabulary::stopWords(double minWeight) {
    int count = 0;
    for (uint64_t index : words) {
        Node& n = nodes[index];
        if (n.weight < minWeight) {
            n.weight = 0;
            ++count;
        }
    }
    return count;
}

// Builds everything in the local v and moves it into *this only after every field has been read
// and checked.
bool Vocabulary::load(std::istream& in) {
    Vocabulary v;
    // Every failed read or check resets *this to the empty default before returning false.
    const auto fail = [this] {
        clear();
        return false;
    };
    uint64_t signature = 0;
    if (!readLE(in, signature)) return fail();
    if (signature != kSignature) {
        std::cerr << "Vocabulary: Wrong signature.";
        return fail();
    }
    uint8_t flag = 0;
    int32_t count = 0;
    // The flag must be 0 and there must be at least the root node.
    if (!readLE(in, flag) || !readLE(in, count) || flag != 0 || count < 1) return fail();
    // Scoring above 5 is rejected because makeScoring knows no scorer beyond that.
    if (!readLE(in, v.branching) || !readLE(in, v.depth) || !readLE(in, v.scoring) ||
        !readLE(in, v.weighting) || v.scoring > 5)
        return fail();
    v.makeScoring();
    int32_t cols = 0, reserved = 0, type = 0;
    if (!readLE(in, cols) || !readLE(in, reserved) || !readLE(in, type)) return fail();
    // Only single-channel 8-bit binary or 32-bit float descriptors are accepted.
    if (cols < 1 || cols > kMaxDescriptorCols || (type != CV_8UC1 && type != CV_32FC1))
        return fail();
    // Bytes per node row: one per column for binary descriptors, four for floats.
    const size_t rowBytes = size_t(cols) * (type == CV_8UC1 ? 1 : 4);

    // Nodes are read before anything is sized by the count, so a short file
    // fails without a large allocation.
    std::vector<unsigned char> rows(rowBytes, 0);  // the root's row
    // Node 0 is the root; it is not stored in the stream and keeps an all-zero descriptor row.
    v.nodes.resize(1);
    for (int32_t i = 1; i < count; ++i) {
        Node n;
        n.id = uint64_t(i);
        // Each node record is its parent index, its weight and its descriptor row; requiring a
        // parent index below the node's own index means the parent has already been read, so the
        // links form a tree rooted at node 0.
        if (!readLE(in, n.parent) || !readLE(in, n.weight) || n.parent >= n.id) return fail();
        rows.resize(rows.size() + rowBytes);
        if (!readBytes(in, rows.data() + rows.size() - rowBytes, rowBytes)) return fail();
        Node& parent = v.nodes[n.parent];
        // Children past kMaxChildren are still stored as nodes but are never visited by the
        // descent.
        if (parent.childCount < kMaxChildren) parent.children[parent.childCount++] = n.id;
        v.nodes.push_back(n);
    }
    uint32_t wordCount = 0;
    if (!readLE(in, wordCount)) return fail();
    for (uint32_t i = 0; i < wordCount; ++i) {
        uint64_t node = 0;
        // Each word entry names a node index that must lie within the nodes read; the entry's
        // position becomes that node's wordId.
        if (!readLE(in, node) || node >= uint64_t(count)) return fail();
        v.words.push_back(node);
        v.nodes[node].wordId = i;
    }

    // The descriptor block covers all count rows, the root's included, and a missing data pointer
    // counts as a failed load.
    v.descriptors = GImage(count, cols, type, rows.data(), true);
    if (!v.descriptors.data) return fail();
    // Each node's descriptor views its own row inside the block.
    for (int32_t i = 0; i < count; ++i)
        v.nodes[i].descriptor = GImage(1, cols, type, v.descriptors.data + size_t(i) * rowBytes, false);
    *this = std::move(v);
    return true;
}

// Opening a file with std::ios::binary keeps the bytes unchanged on platforms that translate line
// ends; a file that cannot be opened also resets the vocabulary.
bool Vocabulary::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "Vocabulary::load Could not open file " << fw::shown(path) << " for reading" << std::endl;
        clear();
        return false;
    }
    return load(in);
}

// One function-local registry of named buffers is shared by every caller.
FileResource::FileBuffer& FileResource::getResource(const std::string& name) {
    static SettingsWithType<FileBuffer> resources;
    return resources.getRef(name);
}

// Function-local static, so every caller sees the same cache.
SettingsWithType<Vocabulary>& vocabularyCache() {
    static SettingsWithType<Vocabulary> cache;
    return cache;
}

// Returns the shared vocabulary, loading it on the first call; the mutex makes a single caller do
// the load while the others wait for it.
const Vocabulary* sharedVocabulary() {
    static std::mutex loadMutex;
    Vocabulary& vocabulary = vocabularyCache().getRef("Vocabulary");
    std::lock_guard<std::mutex> lock(loadMutex);
    // Once loaded, later calls return at once; a failed load leaves the vocabulary empty, so the
    // next call tries again.
    if (!vocabulary.empty()) return &vocabulary;
    const std::string name =
        Settings::instance().GetString("SLAM.Vocabulary", "sift_10_4_tf_l1.bow");
    const FileResource::FileBuffer& buffer = FileResource::getResource(name);
    bool loaded = false;
    // The in-memory resource is tried first, read through a string stream with the same parser as
    // files.
    if (buffer.data && buffer.size) {
        std::istringstream in(std::string(buffer.data, buffer.size));
        loaded = vocabulary.load(in);
    }
    // When no resource buffer loaded, the setting's value is used as a file path instead.
    if (!loaded) {
        const std::string again =
            Settings::instance().GetString("SLAM.Vocabulary", "sift_10_4_tf_l1.bow");
        loaded = vocabulary.load(again);
    }
    // Null when neither source gave a usable vocabulary.
    return loaded && !vocabulary.empty() ? &vocabulary : nullptr;
}

}  // namespace fw
