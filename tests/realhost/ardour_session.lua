-- Drives Ardour headless (ardour7-lua, "None (Dummy)" backend) through what a
-- user does with the plug-in, and writes one line per finding to $HALVO_REPORT
-- ("OK ..." or "FAIL ..."): ardour_check.sh judges the lines and the exports.
-- Ardour compensates the latency a plug-in reports, so an export through the
-- plug-in lines up with the export without it only if the audio really comes
-- back exactly that late.
--
-- HALVO_STEP=create: a new session, a stereo track recorded from the dummy
--   backend's white noise, the export without the plug-in (dry), then the
--   plug-in inserted and checked (name, maker, 2 in / 2 out, latency, the
--   parameters), some parameters moved away from their defaults, saved.
-- HALVO_STEP=render: the session reloaded, the moved parameters checked and put
--   back, then the exports: without the companion (nostandin), with the
--   stand-in (wet), with the host's bypass (hostbypass), with the plug-in's own
--   Bypass parameter (ownbypass).

local env = function (k) local v = os.getenv (k); assert (v, k .. " not set"); return v end
local step, format, dir, name = env ("HALVO_STEP"), env ("HALVO_FORMAT"), env ("HALVO_SESSION"), "halvo"
local block, out, link = tonumber (env ("HALVO_BLOCK")), env ("HALVO_OUT"), env ("HALVO_LINK")
local report = io.open (env ("HALVO_REPORT"), "a")

-- print() output is lost if Ardour aborts while closing, so findings go to a file.
local function say (line) report:write (line, "\n"); report:flush () end
local function check (ok, what) say ((ok and "OK " or "FAIL ") .. what) end

local be = AudioEngine:set_backend ("None (Dummy)", "", "")
be:set_device_name ("Uniform White Noise")
be:set_buffer_size (block)
be:set_sample_rate (48000)

-- quit() only asks the interpreter to stop once the script is done, so every
-- step is a function that returns early.
local s
if step == "create" then
  s = create_session (dir, name, 48000)
else
  s = load_session (dir, name)
end
check (s ~= nil, step .. ": session opened")
if not s then quit () return end
check (s:get_block_size () == block, "engine block size " .. s:get_block_size ())

local preset = "5a1f0c3e-7b7e-4d8e-9a51-0b1e2c3d4f50" -- halvo-float.preset (32-bit float WAV)
local function export (label)
  local folder = out .. "/" .. label
  os.execute ("rm -rf '" .. folder .. "' && mkdir -p '" .. folder .. "'")
  local e = s:simple_export ()
  local ok = e:set_preset (preset)
  e:set_folder (folder)
  ok = ok and e:run_export ()
  check (ok, "export " .. label .. " completed")
  -- ardour_check.sh picks the file up from its own folder.
end

local pluginType = format == "VST3" and ARDOUR.PluginType.VST3 or ARDOUR.PluginType.LV2

local function ourInsert (route)
  local i = 0
  while true do
    local p = route:nth_plugin (i)
    if p:isnil () then return nil end
    local pi = p:to_insert ()
    if pi:plugin (0):name () == "HALVO HOST" then return p, pi end
    i = i + 1
  end
end

-- The plug-in's own parameters by name; in VST3, JUCE adds the host's bypass as
-- a seventh, also named "Bypass": ours is the first of the two.
local function params (pi)
  local pl, found = pi:plugin (0), {}
  for i = 0, pl:parameter_count () - 1 do
    if pl:parameter_is_input (i) then
      local _, t = pl:get_parameter_descriptor (i, ARDOUR.ParameterDescriptor ())
      local d = t[2]
      found[#found + 1] = { index = i, label = d.label, lower = d.lower, upper = d.upper, normal = d.normal }
    end
  end
  return found
end

local function byLabel (list, label)
  for _, p in ipairs (list) do if p.label == label then return p end end
end

-- Channel parameters run over channels 1 to 64 and "None" (65); a VST3 host sees
-- them normalised: (channel - 1) / 64.
local function channelValue (channel) return format == "VST3" and (channel - 1) / 64 or channel end
local moved = { ["Mono"] = 1, ["Send L"] = channelValue (5), ["Send R"] = channelValue (64),
                ["Return L"] = channelValue (65), ["Return R"] = channelValue (7) }
local defaults = { ["Bypass"] = 0, ["Mono"] = 0, ["Send L"] = channelValue (1), ["Send R"] = channelValue (2),
                   ["Return L"] = channelValue (1), ["Return R"] = channelValue (2) }
local near = function (a, b) return math.abs (a - b) < 1e-6 end

local function create ()
  local tl = s:new_audio_track (2, 2, nil, 1, "T", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
  local track = tl:front ()
  track:rec_enable_control ():set_value (1, PBD.GroupControlDisposition.NoGroup)
  s:maybe_enable_record (false)
  s:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
  ARDOUR.LuaAPI.usleep (3000000)
  s:request_stop (false, true, ARDOUR.TransportRequestSource.TRS_UI)
  ARDOUR.LuaAPI.usleep (1000000)
  track:rec_enable_control ():set_value (0, PBD.GroupControlDisposition.NoGroup)
  check (track:playlist ():region_list ():size () == 1, "one region recorded")
  export ("dry")

  -- Listing the plug-ins first makes Ardour read the VST3 index the scanner
  -- wrote; without it, a fresh configuration finds no VST3 by name.
  local listed = false
  for info in ARDOUR.LuaAPI.list_plugins ():iter () do
    listed = listed or (info.name == "HALVO HOST" and info.type == pluginType)
  end
  check (listed, format .. " plug-in listed by the host")
  local p = ARDOUR.LuaAPI.new_plugin (s, "HALVO HOST", pluginType, "")
  check (not p:isnil (), format .. " plug-in found by name")
  if p:isnil () then return end
  check (track:add_processor_by_index (p, 0, nil, true) == 0, "plug-in inserted")
  local pi = p:to_insert ()
  local pl = pi:plugin (0)
  check (pl:name () == "HALVO HOST", "name " .. pl:name ())
  check (pl:maker () == "Halvo", "maker " .. pl:maker ())
  check (pi:input_streams ():n_audio () == 2 and pi:output_streams ():n_audio () == 2,
         "audio in/out " .. pi:input_streams ():n_audio () .. "/" .. pi:output_streams ():n_audio ())
  check (p:signal_latency () == 1024, "latency reported " .. p:signal_latency ())
  if format == "VST3" then
    local list = params (pi)
    local labels = {}
    for _, q in ipairs (list) do labels[#labels + 1] = string.format ("%s[%g..%g]=%g", q.label, q.lower, q.upper, q.normal) end
    say ("INFO parameters: " .. table.concat (labels, ", "))
    check (#list == 7, "seven parameters (six and the host's bypass): " .. #list)
    for label, value in pairs (defaults) do
      local q = byLabel (list, label)
      check (q ~= nil and q.lower == 0 and q.upper == 1 and near (q.normal, value)
             and near (ARDOUR.LuaAPI.get_plugin_insert_param (pi, q.index), value),
             "parameter " .. label .. " present, range 0..1, default " .. value)
    end
    for label, value in pairs (moved) do
      local q = byLabel (list, label)
      if q then ARDOUR.LuaAPI.set_plugin_insert_param (pi, q.index, value) end
    end
  end
  s:save_state ("", false, false, false, false, false)
  check (true, "saved")
end

local function render ()
local track = s:route_by_name ("T")
local p, pi = ourInsert (track)
check (p ~= nil, "plug-in back after reload")
if not p then return end
check (p:signal_latency () == 1024, "latency after reload " .. p:signal_latency ())
local list = format == "VST3" and params (pi) or {}
if format == "VST3" then
  for label, value in pairs (moved) do
    local q = byLabel (list, label)
    local v = q and ARDOUR.LuaAPI.get_plugin_insert_param (pi, q.index)
    check (v ~= nil and near (v, value), "parameter " .. label .. " kept " .. value .. " over save and reload: " .. tostring (v))
  end
  for label, value in pairs (defaults) do
    local q = byLabel (list, label)
    if q then ARDOUR.LuaAPI.set_plugin_insert_param (pi, q.index, value) end
  end
end
-- Not saved: a retried render must find the session as the create step left it.

export ("nostandin")

-- The stand-in, now that the instance has created its channels.
os.execute ("'" .. link .. "' loopback 1 2 > '" .. out .. "/standin.log' 2>&1 & echo $! > '" .. out .. "/standin.pid'")
ARDOUR.LuaAPI.usleep (500000)
export ("wet")

-- The host's bypass: Ardour hands it to the plug-in's designated bypass control
-- (VST3 kIsBypass, LV2 lv2:enabled), keeping the plug-in and its latency.
pi:enable (false)
ARDOUR.LuaAPI.usleep (200000)
check (not pi:enabled () and p:active (), "host bypass on, processor still active")
export ("hostbypass")
pi:enable (true)

if format == "VST3" then
  local q = byLabel (list, "Bypass")
  ARDOUR.LuaAPI.set_plugin_insert_param (pi, q.index, 1)
  ARDOUR.LuaAPI.usleep (200000)
  export ("ownbypass")
  ARDOUR.LuaAPI.set_plugin_insert_param (pi, q.index, 0)
end
os.execute ("kill $(cat '" .. out .. "/standin.pid') 2>/dev/null")
check (true, "render done")
end

if step == "create" then create () else render () end
quit ()
