// Writes what the gateway's MATLAB branch returns in the stand-in host for
// fixed data, for the Octave module to be compared against
// (tests/octave/matches_standin_history.m): one file per storage of X,
// history_full.bin and history_sparse.bin, in the folder given (made if
// missing).
//
// Each file is little-endian doubles: sparse (0 or 1), d, n, lambda, eta,
// beta, T; then X (d*n, column-major, zeros included), y (n), h (T+1) and
// w (d).
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/standin/kelvane_calls.hpp"

namespace {

using namespace kelvane_calls;

bool append(std::FILE* file, const std::vector<double>& values) {
  return std::fwrite(values.data(), sizeof(double), values.size(), file) == values.size();
}

bool writeHistory(const std::string& path, const Problem& p, Storage storage) {
  const standin::CallResult result = callKelvane(2, inputsFor(p, storage));
  if (!result.returned || !result.errorId.empty() || !result.violations.empty()) {
    std::fprintf(stderr, "%s call failed: %s %s\n", storageName(storage),
                 result.errorId.c_str(), result.errorMessage.c_str());
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written =
      append(file, {storage == Storage::Sparse ? 1.0 : 0.0, double(p.data.d),
                    double(p.data.n), p.lambda, p.eta, p.beta, p.T}) &&
      append(file, p.data.X) && append(file, p.data.y) &&
      append(file, valuesOf(result.outputs[0].get())) &&
      append(file, valuesOf(result.outputs[1].get()));
  return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const Problem p{withZeros(testdata::make(30, 200, testdata::Kind::Gaussian, 5)), 0.01, 0.8,
                  0.85, 60};
  const bool ok = writeHistory(folder + "/history_full.bin", p, Storage::Full) &&
                  writeHistory(folder + "/history_sparse.bin", p, Storage::Sparse);
  if (!ok) std::fprintf(stderr, "could not write the histories to %s\n", folder.c_str());
  return ok ? 0 : 1;
}
