%KELVANE Train L2-regularised logistic regression with Nesterov's accelerated gradient.
%   H = KELVANE(UNUSED, X, Y, LAMBDA, ETA, BETA, T) runs T steps of Nesterov's
%   accelerated gradient method with constant momentum BETA and step size ETA,
%   started from w = 0, on the objective
%
%       F(w) = (1/n) * sum_i log(1 + exp(-(x_i' * w) * y_i)) + (LAMBDA/2) * ||w||^2
%
%   and returns H, the (T+1)-by-1 column of objective values: H(k+1) = F(w_k),
%   from H(1) = F(0) to H(T+1) after the last step. Each step is
%
%       w_{k+1} = v_k - ETA * (gradient of the data term at v_k + LAMBDA * v_k)
%       v_{k+1} = w_{k+1} + BETA * (w_{k+1} - w_k)
%
%   and results are reproducible bit for bit on one machine.
%
%   [H, W] = KELVANE(...) also returns W, the final iterate w_T, a d-by-1
%   column. KELVANE(...) with no output runs the same steps without
%   evaluating the objective and returns nothing.
%
%   Sweeps. LAMBDA, ETA and BETA may each be a vector of K settings (a row
%   or a column); a scalar serves every setting, and vectors must have the
%   same K. The call then runs K settings at once: H is (T+1)-by-K and W is
%   d-by-K, column k being the run with (LAMBDA(k), ETA(k), BETA(k)), bit for
%   bit the H and W of the call with those three scalars. Every step reads X
%   once for all K settings: with 100 or more features a sweep of 4 or more
%   settings costs much less than K calls; with few features, where a step
%   is mostly its exp and log calls, about as much (see README.md). A sweep
%   keeps three d-by-K tables of work doubles (K rounded up to the vector
%   width, at most to the next multiple of 8): 24*d*K bytes, e.g. 1.9 GB for
%   d = 1e6 and K = 80, besides W (8*d*K bytes); a sweep whose tables would
%   exceed half of the machine's physical memory is refused with
%   Kelvane:outOfMemory before anything is made.
%
%   Inputs:
%     UNUSED  any value; it is never read.
%     X       d-by-n real double matrix, full or sparse, one sample per
%             column (d features, n samples); d and n at most 2147483647.
%             A sparse X is used as it is stored, at a cost per step of its
%             non-zeros plus d, and gives the same H and W as full(X) bit for
%             bit when X, Y and the iterates are finite (with Inf or NaN the
%             two may differ: the full run forms 0*Inf, the sparse one skips it).
%     Y       real, full double array with at least n elements; Y(i) is the
%             label of column i (usually -1 or +1); extra elements are ignored.
%     LAMBDA  penalty weight, ETA step size, BETA momentum factor: real,
%             full numeric scalars or vectors (see Sweeps) of any numeric
%             class, used as doubles.
%     T       number of steps: a real, full numeric scalar holding a whole number
%             from 0 to 2147483647.
%   NaN and Inf in X, Y, LAMBDA, ETA or BETA are accepted and flow through the
%   arithmetic into H and W.
%
%   Errors (identifier: cause):
%     Kelvane:inputCount             not exactly seven inputs
%     Kelvane:outputCount            more than two outputs
%     Kelvane:invalidX               X not a real 2-D double matrix
%     Kelvane:xTooLarge              X with more than 2147483647 rows or columns
%     Kelvane:invalidY               Y not a real, full double array
%     Kelvane:yTooShort              Y with fewer elements than X has columns
%     Kelvane:invalidLambda          LAMBDA not a real, full numeric scalar or
%                                    vector (empty, matrix and N-d refused)
%     Kelvane:invalidEta             the same for ETA
%     Kelvane:invalidBeta            the same for BETA
%     Kelvane:settingsLength         LAMBDA, ETA, BETA vectors of different lengths
%     Kelvane:invalidT               T not a real, full numeric scalar
%     Kelvane:invalidIterationCount  T not a whole number from 0 to 2147483647
%     Kelvane:outOfMemory            the outputs or work vectors could not be
%                                    had, or a sweep's tables are too large
%     Kelvane:interrupted            Ctrl+C during the run (MATLAB; Octave
%                                    reports its own interrupt)
%   Inputs are never modified. Ctrl+C ends a long call within milliseconds;
%   the session goes on and the call returns nothing.
%
%   Example:
%     X = [1 2 -1 -2; 0.5 1 -0.5 -1];      % 2 features, 4 samples
%     y = [1 1 -1 -1];
%     [h, w] = Kelvane([], X, y, 0.01, 0.5, 0.5, 50);
%     semilogy(0:50, h - min(h) + eps);   % objective gap per step
%     predicted = sign(w' * X);           % training predictions
%
%     % Three momentum factors at two step sizes, in one call:
%     [betas, etas] = meshgrid([0 0.5 0.9], [0.5 1]);
%     [H, W] = Kelvane([], X, y, 0.01, etas(:), betas(:), 50);   % 51-by-6, 2-by-6
%     semilogy(0:50, H - min(H(:)) + eps);   % one curve per setting
%
%   Build: see README.md (make build for Octave, CMake or mex/make_kelvane.m
%   for MATLAB and Octave).
