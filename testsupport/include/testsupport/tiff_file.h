#pragma once
// A TIFF file written through libtiff: its pixels in LZW strips (each row one
// value, so that a large image stays small on disk), or its header alone,
// whose strips hold one byte each. Strips of 64 rows unless rowsPerStrip is given
// (the image's height: one strip). Header-only, so that benchmarks built without the
// tests use it too; the caller links libtiff.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <tiffio.h>

namespace testsupport {

// False when the file could not be written whole.
inline bool writeTiff(const std::string& path, uint32_t width, uint32_t height, uint16_t samples, uint16_t bits,
                      bool withPixels = true, uint32_t rowsPerStrip = 64) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) return false;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    if (samples == 4 || samples == 2) {
        const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    bool ok = true;
    if (withPixels) {
        const size_t rowBytes = static_cast<size_t>(width) * samples * (bits / 8);
        std::vector<unsigned char> strip;
        for (uint32_t y = 0; ok && y < height; y += rowsPerStrip) {
            const uint32_t rows = std::min(rowsPerStrip, height - y);
            strip.resize(rowBytes * rows);
            for (uint32_t r = 0; r < rows; ++r)
                std::fill(strip.begin() + static_cast<std::ptrdiff_t>(r * rowBytes),
                          strip.begin() + static_cast<std::ptrdiff_t>((r + 1) * rowBytes),
                          static_cast<unsigned char>((y + r) * 7));
            ok = TIFFWriteEncodedStrip(tiff, y / rowsPerStrip, strip.data(), static_cast<tmsize_t>(strip.size())) >= 0;
        }
    } else {
        // One byte a strip: the directory needs their places, a decoder gets nothing.
        const unsigned char none = 0;
        for (uint32_t strip = 0; ok && strip < (height + rowsPerStrip - 1) / rowsPerStrip; ++strip)
            ok = TIFFWriteRawStrip(tiff, strip, const_cast<unsigned char*>(&none), 1) == 1;
    }
    TIFFClose(tiff);
    return ok;
}

}  // namespace testsupport
