// The two files of a video's work folder: faces.npz and meta.json, with one
// writer and one reader each.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "engine/engine.hpp"

namespace engine {

// faces.npz: rows K x 16, embs K x 128, pref 2P x 128 (all CV_32F, possibly
// 0 rows but always their width) and n, the number of analysed frames.
struct FacesFile {
    cv::Mat rows;
    cv::Mat embs;
    long long n = 0;
    cv::Mat pref;
};

// meta.json as the analysis pass writes it.
struct MetaFile {
    Info info{};
    std::vector<long long> cuts;
    std::map<int, LabStats> shot_stats;        // shot index -> averaged stats
    std::map<long long, std::vector<Box>> texts;     // searched frame -> text boxes
    std::map<long long, std::vector<Box>> keeplogo;  // searched frame -> allowed-logo boxes
};

// Both take the work folder; the file names are fixed. A missing or damaged
// faces.npz fails with a std::runtime_error holding its path, the member and
// libzip's or the NPY reader's text; meta.json fails with the file system's or
// nlohmann's own error.
void write_faces(const std::string& work, const FacesFile& f);
FacesFile read_faces(const std::string& work);
// The n of faces.npz alone: the number of frames that the analysis decoded.
long long read_frame_count(const std::string& work);
void write_meta(const std::string& work, const MetaFile& m);
// meta.json with its objects sorted by key text, not in file order: keeping
// the order costs linear time per key. Readers key frames and shots by number.
nlohmann::json read_meta(const std::string& work);

// Both files of a completed pass, faces.npz first. The meta.json text is made
// before either is written, so a number it refuses leaves neither file.
void write_work(const std::string& work, const FacesFile& f, const MetaFile& m);

// The exact text written to meta.json; a number without a JSON form (NaN, an
// infinity) is refused with std::domain_error, so no unreadable file is made.
std::string meta_text(const MetaFile& m);

// Shortest decimal text that reads back as the same double, always with a
// point or an exponent; exponent form only below 1e-4 or from 1e16 on
// (25.0, 29.97, 1e-05, 1e+16).
std::string shortest_repr(double v);

}  // namespace engine
