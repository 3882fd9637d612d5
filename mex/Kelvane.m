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
%   is mostly its exp and log calls, about as much. A sweep
%   keeps three d-by-K tables of work doubles (K rounded up to the vector
%   width, at most to the next multiple of 8): 24*d*K bytes, e.g. 1.9 GB for
%   d = 1e6 and K = 80, besides W (8*d*K bytes); a sweep whose tables would
%   exceed half of the machine's physical memory is refused with
%   Kelvane:outOfMemory before anything is made.
%
%   Inputs:
%     UNUSED  any value; it is never read.
%     X       d-by-n real matrix, one sample per column (d features, n
%             samples); d and n at most 2147483647; of a class in the table
%             below. X is used as it is stored, with no converted copy: each
%             element is converted to double as it is read, exactly (every
%             value of these classes is a double), and all arithmetic is
%             double, so H and W are the bits of the call on double(X).
%             A sparse X is used as it is stored, at a cost per step of its
%             non-zeros plus d, and gives the same H and W as full(X) bit for
%             bit when X, Y and the iterates are finite (with Inf or NaN the
%             two may differ: the full run forms 0*Inf, the sparse one skips it).
%     Y       real, full array with at least n elements, of a class in the
%             table below; Y(i) is the label of column i (usually -1 or +1);
%             extra elements are ignored. A Y of a class other than double is
%             converted exactly into a copy of n doubles for the call.
%     LAMBDA  penalty weight, ETA step size, BETA momentum factor: real,
%             full numeric scalars or vectors (see Sweeps) of any numeric
%             class, used as doubles.
%     T       number of steps: a real, full numeric scalar holding a whole number
%             from 0 to 2147483647.
%   NaN and Inf in X, Y, LAMBDA, ETA or BETA are accepted and flow through the
%   arithmetic into H and W.
%
%   Options follow the seven inputs as name-value pairs (names in any case,
%   each at most once):
%     'Threads', N   use up to N threads (a whole number from 1 to 1024;
%                    default 1). H and W are the same bits for every N. A
%                    run takes one thread per 2^16 units of a step's work
%                    (an entry of X, or a 64th of a sample's exp and log),
%                    and never more than the CPUs the process may run on:
%                    those in its affinity mask (taskset, a batch
%                    scheduler's cpuset) and, on Linux, no more than its
%                    cgroup CPU quota, rounded up (on systems other than
%                    Linux and Windows, the hardware threads). Each pass
%                    over the samples uses no more of them than the CPUs
%                    that other programs leave free as it starts, and a
%                    run times its passes on all its threads, on half of
%                    them and on one, and keeps the fastest. So small data
%                    such as 30-by-569 runs on one thread whatever N says.
%                    The threads are started and ended within the call.
%     'Verbose', E   print a line every E steps and one at the end (a whole
%                    number from 0 to 2147483647; default 0, silent): the
%                    step, F(w_k) when H is asked for (for a sweep the best
%                    and the worst column), the time so far and an estimate
%                    of the time left, e.g.
%                      Kelvane step 300 of 3000, F = 0.05986374325, 0.1 s elapsed, about 0.9 s left
%                    Each line is shown as it is printed.
%     'OutputFcn', FCN
%                    a function handle, called as STOP = FCN(INFO) at steps
%                    0, E, 2E, ... and at the last step (E from 'OutputEvery'),
%                    on MATLAB's thread, between two steps (with 'Threads'
%                    the other threads wait). INFO has the fields
%                      step       k: the iterate is w_k
%                      objective  F(w_k), 1-by-K for a sweep: exactly
%                                 H(k+1, :) of the result; [] when the call
%                                 asks for no output
%                      elapsed    seconds since the run began
%                      weights    w_k, d-by-K
%                    STOP must be true or false (a logical or numeric
%                    scalar). True ends the run at step k: H is then
%                    H(1:k+1, :) of the full run, so its length says where
%                    it stopped, and W is w_k; both are the bits of the
%                    call with T = k, and no error is raised. H grows as
%                    the run goes, so a large T costs only the steps run.
%                    FCN must be declared with an output (function
%                    stop = fcn(info)). FCN may plot (drawnow works) and
%                    take any time. An error in FCN ends the call with
%                    FCN's own error, after the run's threads and memory
%                    are released and with no output assigned; Ctrl+C
%                    while FCN runs ends the call as it does anywhere.
%     'OutputEvery', E  call the OutputFcn every E steps (a whole number
%                    from 1 to 2147483647; default 1).
%   H and W are the same bits with and without 'Verbose' and 'OutputFcn'.
%
%   Classes of X and Y:
%     class                        X full  X sparse  Y
%     double                       yes     yes       yes
%     single                       yes     -         yes
%     int8, uint8, int16, uint16,  yes     -         yes
%     int32, uint32
%     logical                      yes     yes       no (a 0 label adds nothing)
%     int64, uint64                no (their values need not be exact in double)
%     complex, char, others        no
%   A uint8 X of 784-by-60000 (47 MB) is read as it is; double(X) would be
%   376 MB.
%
%   Errors (identifier: cause):
%     Kelvane:inputCount             not seven inputs and name-value pairs
%     Kelvane:unknownOption          an option name that is not 'Threads',
%                                    'Verbose', 'OutputFcn' or 'OutputEvery',
%                                    or not a character row
%     Kelvane:duplicateOption        an option given twice
%     Kelvane:invalidThreads         N not a whole number from 1 to 1024
%     Kelvane:invalidVerbose         E not a whole number from 0 to 2147483647
%     Kelvane:invalidOutputFcn       FCN not a function handle
%     Kelvane:invalidOutputEvery     E not a whole number from 1 to 2147483647
%     Kelvane:invalidOutputFcnResult FCN returned something other than one
%                                    logical or numeric true or false, or
%                                    FCN is declared with no output (FCN's
%                                    own errors keep their identifiers)
%     Kelvane:outputFcnFailed        MATLAB: FCN raised an error that could
%                                    not be raised again as it was
%     Kelvane:outputCount            more than two outputs
%     Kelvane:invalidX               X not a real 2-D matrix of an accepted class
%     Kelvane:xTooLarge              X with more than 2147483647 rows or columns
%     Kelvane:invalidY               Y not a real, full array of an accepted class
%     Kelvane:yTooShort              Y with fewer elements than X has columns
%     Kelvane:invalidLambda          LAMBDA not a real, full numeric scalar or
%                                    vector (empty, matrix and N-d refused)
%     Kelvane:invalidEta             the same for ETA
%     Kelvane:invalidBeta            the same for BETA
%     Kelvane:settingsLength         LAMBDA, ETA, BETA vectors of different lengths
%     Kelvane:invalidT               T not a real, full numeric scalar
%     Kelvane:invalidIterationCount  T not a whole number from 0 to 2147483647
%     Kelvane:outOfMemory            the outputs or work vectors could not be
%                                    had, a sweep's tables are too large, or
%                                    H (made up front without 'OutputFcn')
%                                    would exceed physical memory
%     Kelvane:interrupted            Ctrl+C during the run (MATLAB; Octave
%                                    reports its own interrupt)
%     Kelvane:flatObjective          kelvaneStepSizes only: X all zeros and
%                                    LAMBDA = 0 (F is constant)
%   Inputs are never modified. Ctrl+C ends a long call within milliseconds;
%   the session goes on and the call returns nothing.
%
%   The example slurm_sweep, which runs a sweep over the hosts of a Slurm
%   cluster, raises the module's identifiers for bad inputs, and these of
%   its own (its help says when): Kelvane:clusterError,
%   Kelvane:clusterRefused, Kelvane:clusterTimeout,
%   Kelvane:controllerUnreachable, Kelvane:folderFull,
%   Kelvane:folderNotWritable, Kelvane:hostError, Kelvane:hostLost,
%   Kelvane:invalidKeepFolder, Kelvane:invalidModule, Kelvane:invalidOctave,
%   Kelvane:invalidPartition, Kelvane:invalidShares, Kelvane:invalidTimeout,
%   Kelvane:noSharedFolder, Kelvane:partitionUnavailable,
%   Kelvane:shareCorrupt, Kelvane:shareNotRun, Kelvane:unknownPartition,
%   Kelvane:writeFailed, and the warning Kelvane:folderLeft.
%
%   Example:
%     X = [1 2 -1 -2; 0.5 1 -0.5 -1];      % 2 features, 4 samples
%     y = [1 1 -1 -1];
%     [h, w] = Kelvane([], X, y, 0.01, 0.5, 0.5, 50);
%     h2 = Kelvane([], X, y, 0.01, 0.5, 0.5, 50, 'Threads', 8);  % isequal(h, h2)
%     semilogy(0:50, h - min(h) + eps);   % objective gap per step
%     predicted = sign(w' * X);           % training predictions
%
%     % Three momentum factors at two step sizes, in one call:
%     [betas, etas] = meshgrid([0 0.5 0.9], [0.5 1]);
%     [H, W] = Kelvane([], X, y, 0.01, etas(:), betas(:), 50);   % 51-by-6, 2-by-6
%     semilogy(0:50, H - min(H(:)) + eps);   % one curve per setting
%
%     % Watch F(w_k) - Fstar and stop once it is below 1e-10 (Fstar known):
%     Fstar = min(Kelvane([], X, y, 0.01, 0.5, 0.5, 2000));
%     stopAt = @(info) info.objective - Fstar < 1e-10;
%     h = Kelvane([], X, y, 0.01, 0.5, 0.5, 2000, 'OutputFcn', stopAt, 'Verbose', 100);
%     numel(h) - 1                        % the step where it stopped
%
%   Step size and momentum from the data: kelvaneStepSizes. Version of the
%   package: kelvaneVersion.
%
%   See also kelvaneStepSizes, kelvaneVersion
