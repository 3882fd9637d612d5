function device = headless_png_device()
%HEADLESS_PNG_DEVICE The print device for a PNG, with or without a display.
%   DEVICE = HEADLESS_PNG_DEVICE() returns the device to pass to print for
%   a PNG file. Call it before creating the figure: in Octave without a
%   usable interactive toolkit (octave-cli, no display) it switches to
%   gnuplot, whose own PNG terminal needs no Ghostscript, and returns
%   '-dpngcairo'. Otherwise (MATLAB, or Octave with a display) '-dpng'.
  device = '-dpng';
  if exist('OCTAVE_VERSION', 'builtin') == 0
    return;
  end
  usable = available_graphics_toolkits();
  interactive = any(strcmp(graphics_toolkit(), usable)) && ...
                ~strcmp(graphics_toolkit(), 'gnuplot') && ~isempty(getenv('DISPLAY'));
  if ~interactive && any(strcmp(usable, 'gnuplot'))
    warning('off', 'Octave:gnuplot-graphics');
    warning('off', 'print:nogs');
    graphics_toolkit('gnuplot');
    device = '-dpngcairo';
  end
end
