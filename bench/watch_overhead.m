% watch_overhead(module_dir)
%
% What watching a run costs: the time per step of a call with no option,
% with an 'OutputFcn' that does nothing (stop = false) called every step
% and every 100 steps, and with 'Verbose', 100 (its lines captured by
% evalc), at 30 x 569 (the demo's shape, where a step takes microseconds
% and the call of f is the largest part) and at 784 x 60000 (where a step
% takes tens of milliseconds and f's cost should vanish); each on one thread
% and on all cores. Each figure is the best of 3 calls, the variants taking
% turns. Prints a Markdown table; module_dir holds Kelvane.mex.
%
%   octave --no-gui --eval "addpath('bench'); watch_overhead('build')"
%   make bench-watch
function watch_overhead(module_dir)
  addpath(module_dir);
  lambda = 1e-3; eta = 1.0; beta = 0.9;
  % d, n, steps per timed call
  shapes = [30 569 20000; 784 6e4 30];
  cores = nproc();
  nothing = @(info) false;
  variants = {
    "no option",               {}
    "OutputFcn every step",    {"OutputFcn", nothing}
    "OutputFcn every 100",     {"OutputFcn", nothing, "OutputEvery", 100}
    "Verbose 100",             {"Verbose", 100}
  };
  printf("Cost of watching a run: ms per step, best of 3 (Octave %s, %d cores)\n\n", ...
         version(), cores);
  printf("| d x n | steps | threads | %s | f every step: us per call |\n", ...
         strjoin(variants(:, 1)', " | "));
  printf("|---|---|---|%s---|\n", repmat("---|", 1, rows(variants)));
  for s = 1:rows(shapes)
    d = shapes(s, 1); n = shapes(s, 2); T = shapes(s, 3);
    randn("state", d); rand("state", d);
    X = randn(d, n) / sqrt(d);
    y = 2 * (rand(n, 1) > 0.5) - 1;
    for threads = unique([1, cores])
      % The variants take turns, so that the machine's load reaches them alike.
      perStep = Inf(1, rows(variants));
      for round = 1:3
        for v = 1:rows(variants)
          options = [{"Threads", threads}, variants{v, 2}];
          seconds = timed(@() Kelvane([], X, y, lambda, eta, beta, T, options{:}));
          perStep(v) = min(perStep(v), seconds / T);
        end
      end
      perCall = (perStep(2) - perStep(1)) * 1e6;
      printf("| %d x %d | %d | %d | %s | %.1f |\n", d, n, T, threads, ...
             strjoin(arrayfun(@(t) sprintf("%.4f", 1e3 * t), perStep, "UniformOutput", false), " | "), ...
             perCall);
    end
  end
  printf("\n(the last column: the time per step with f every step less the time with no option)\n");
end

function seconds = timed(call)
  start = tic();
  evalc("h = call();");  % Verbose's lines go nowhere
  seconds = toc(start);
end
