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
%             full numeric scalars of any numeric class, used as doubles.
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
%     Kelvane:invalidLambda          LAMBDA not a real, full numeric scalar
%     Kelvane:invalidEta             ETA not a real, full numeric scalar
%     Kelvane:invalidBeta            BETA not a real, full numeric scalar
%     Kelvane:invalidT               T not a real, full numeric scalar
%     Kelvane:invalidIterationCount  T not a whole number from 0 to 2147483647
%     Kelvane:outOfMemory            the outputs or work vectors could not be had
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
%   Step size and momentum from the data: kelvaneStepSizes. Version of the
%   package: kelvaneVersion.
%
%   Build: see README.md (make build for Octave, CMake or mex/make_kelvane.m
%   for MATLAB and Octave).

%!# Self-tests (test Kelvane, or pkg test kelvane). Each block is one
%!# behaviour; `args` holds the inputs before T, so an option added to the
%!# call gets one more block of its own.
%!shared X, y, args, lambda, eta, meanOfLog2
%! rand ("state", 42);
%! X = 4 * rand (5, 40) - 2;
%! y = 2 * (rand (1, 40) > 0.5) - 1;
%! [lambda, eta] = deal (0.01, 0.9);
%! args = {[], X, y, lambda, eta, 0.5};
%! meanOfLog2 = 0;                 # summed in the module's order
%! for i = 1:40
%!   meanOfLog2 += log (2);
%! endfor
%! meanOfLog2 /= 40;

%!test # T = 0: the objective at w = 0, the mean of n terms log(2)
%! h = Kelvane (args{:}, 0);
%! assert (size (h), [1, 1]);
%! assert (h, meanOfLog2);

%!test # T = 3: four values, from F(0) down
%! h = Kelvane (args{:}, 3);
%! assert (size (h), [4, 1]);
%! assert (h(1), meanOfLog2);
%! assert (all (diff (h) < 0));

%!test # [h, w]: the same history, and h(end) is F at the returned w
%! h1 = Kelvane (args{:}, 20);
%! [h, w] = Kelvane (args{:}, 20);
%! assert (isequal (h, h1));
%! assert (size (w), [5, 1]);
%! F = mean (log1p (exp (-(w' * X) .* y))) + lambda / 2 * (w' * w);
%! assert (h(end), F, -1e-13);

%!test # one step from w = 0 is a gradient step, -eta * X * (-y/2) / n
%! [~, w] = Kelvane (args{:}, 1);
%! assert (w, eta * (X * y') / (2 * 40), -1e-13);

%!test # the bare call runs and returns nothing
%! clear ans;
%! Kelvane (args{:}, 3);
%! assert (! exist ("ans", "var"));

%!test # a sparse X gives the bits of full(X)
%! S = sparse (X .* (rand (size (X)) > 0.6));
%! [hS, wS] = Kelvane ([], S, y, lambda, eta, 0.5, 25);
%! [hF, wF] = Kelvane ([], full (S), y, lambda, eta, 0.5, 25);
%! assert (isequal (typecast ([hS; wS], "uint64"), typecast ([hF; wF], "uint64")));

%!test # the first input is never read; scalars of other classes are their values
%! h = Kelvane (args{:}, 5);
%! assert (isequal (Kelvane ({"anything"}, X, y, lambda, eta, 0.5, 5), h));
%! assert (isequal (Kelvane ([], X, y, lambda, eta, single (0.5), int32 (5)), h));

%!error id=Kelvane:inputCount Kelvane ()
%!error id=Kelvane:inputCount Kelvane (args{:})
%!error id=Kelvane:inputCount Kelvane (args{:}, 3, 4)
%!error id=Kelvane:outputCount [a, b, c] = Kelvane (args{:}, 3)
%!error id=Kelvane:invalidX Kelvane ([], single (X), y, lambda, eta, 0.5, 3)
%!error id=Kelvane:invalidX Kelvane ([], X + 1i, y, lambda, eta, 0.5, 3)
%!error id=Kelvane:invalidX Kelvane ([], X > 0, y, lambda, eta, 0.5, 3)
%!error id=Kelvane:xTooLarge Kelvane ([], zeros (0, 2^31), [], lambda, eta, 0.5, 3)
%!error id=Kelvane:invalidY Kelvane ([], X, int8 (y), lambda, eta, 0.5, 3)
%!error id=Kelvane:yTooShort Kelvane ([], X, y(1:39), lambda, eta, 0.5, 3)
%!error id=Kelvane:invalidLambda Kelvane ([], X, y, [1 2], eta, 0.5, 3)
%!error id=Kelvane:invalidEta Kelvane ([], X, y, lambda, "a", 0.5, 3)
%!error id=Kelvane:invalidBeta Kelvane ([], X, y, lambda, eta, true, 3)
%!error id=Kelvane:invalidT Kelvane ([], X, y, lambda, eta, 0.5, {3})
%!error id=Kelvane:invalidIterationCount Kelvane (args{:}, -1)
%!error id=Kelvane:invalidIterationCount Kelvane (args{:}, 2.5)
%!error id=Kelvane:invalidIterationCount Kelvane (args{:}, 2^31)
