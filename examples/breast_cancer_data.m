function [X, y] = breast_cancer_data()
%BREAST_CANCER_DATA The Wisconsin breast cancer data of data/, as Kelvane takes it.
%   [X, Y] = BREAST_CANCER_DATA() returns X, 30 features by 569 samples,
%   each feature standardised to mean 0 and standard deviation 1, and Y, the
%   1-by-569 labels: +1 benign, -1 malignant. See data/README.md.
  here = fileparts(mfilename('fullpath'));
  % Label in column 1, then the 30 features.
  table = dlmread(fullfile(fileparts(here), 'data', 'breast_cancer_wisconsin.csv'), ',', 1, 0);
  y = table(:, 1)';
  features = table(:, 2:end);
  features = (features - mean(features)) ./ std(features);
  X = features';                    % features by samples
end
