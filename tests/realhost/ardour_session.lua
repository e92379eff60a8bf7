-- Drives Ardour headless (ardour7-lua, "None (Dummy)" backend) through what a
-- user does with the plug-in, and writes one line per finding to $HALVO_REPORT
-- ("OK ..." or "FAIL ..."): ardour_check.sh judges the lines and the exports.
-- Ardour compensates the latency a plug-in reports, so an export through the
-- plug-in lines up with the export without it only if the audio really comes
-- back exactly that late.
--
-- Ardour 7.3 corrupts its own heap now and then around an export, whatever
-- sits on the track (its own ACE Delay, or nothing), so every Ardour process
-- does at most one export and ardour_check.sh repeats a step that did not get
-- to its last finding. HALVO_STEP is one of:
--   record   a new session, a stereo track recorded from the dummy backend's
--            white noise, saved
--   dry      the export without the plug-in
--   insert   the plug-in inserted and checked (name, maker, 2 in / 2 out,
--            latency, the parameters), every parameter moved away from its
--            default, saved
--   render   the session reloaded, the moved parameters checked, then the
--            export named by HALVO_RENDER: restored (as reloaded, so bypassed,
--            no companion); the rest with the parameters back at their
--            defaults: nostandin (no companion), wet (the stand-in running,
--            returning each side on the other), hostbypass (the host's bypass
--            on, the stand-in running likewise), ownbypass (the plug-in's Bypass
--            on, likewise). With the sides crossed, a bypass that does not take
--            effect shows as a swapped export.

local env = function (k) local v = os.getenv (k); assert (v, k .. " not set"); return v end
local step, format, dir, name = env ("HALVO_STEP"), env ("HALVO_FORMAT"), env ("HALVO_SESSION"), "take"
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
if step == "record" then
  s = create_session (dir, name, 48000)
else
  s = load_session (dir, name)
end
check (s ~= nil, step .. ": session opened")
if not s then quit () return end
check (s:get_block_size () == block, "engine block size " .. s:get_block_size ())

local takeStart = 48000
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

-- The plug-in's parameters as the host shows them, each with a setter. A VST3
-- host sees numbered parameters, normalised to 0..1; JUCE adds the host's
-- bypass (kIsBypass) as a seventh, also named "Bypass": ours is the first of
-- the two. An LV2 host sees the six as properties (patch:writable) in their
-- own units, so a channel runs from 1 to 65 ("None").
-- Ardour 7.3's Lua does not name PluginPropertyAutomation; it follows
-- PluginAutomation in Ardour's list.
local propertyType = ARDOUR.AutomationType.PluginPropertyAutomation or ARDOUR.AutomationType.PluginAutomation + 1
local function params (pi)
  local found = {}
  if format == "VST3" then
    local pl = pi:plugin (0)
    for i = 0, pl:parameter_count () - 1 do
      if pl:parameter_is_input (i) then
        local _, t = pl:get_parameter_descriptor (i, ARDOUR.ParameterDescriptor ())
        local d = t[2]
        found[#found + 1] = { label = d.label, lower = d.lower, upper = d.upper, normal = d.normal,
                              get = function () return ARDOUR.LuaAPI.get_plugin_insert_param (pi, i) end,
                              set = function (v) ARDOUR.LuaAPI.set_plugin_insert_param (pi, i, v) end }
      end
    end
  else
    local a = pi:to_automatable ()
    for prm in a:all_automatable_params ():iter () do
      if prm:type () == propertyType then
        local ac = a:automation_control (prm, false)
        local d = ac:desc ()
        found[#found + 1] = { label = d.label, lower = d.lower, upper = d.upper, normal = d.normal,
                              get = function () return ac:get_value () end,
                              set = function (v) ac:set_value (v, PBD.GroupControlDisposition.NoGroup) end }
      end
    end
  end
  return found
end

local function byLabel (list, label)
  for _, p in ipairs (list) do if p.label == label then return p end end
end

-- Channel parameters run over channels 1 to 64 and "None" (65).
local function channelValue (channel) return format == "VST3" and (channel - 1) / 64 or channel end
local channelTop = format == "VST3" and 1 or 65
local channelBottom = format == "VST3" and 0 or 1
local moved = { ["Bypass"] = 1, ["Mono"] = 1, ["Send L"] = channelValue (5), ["Send R"] = channelValue (64),
                ["Return L"] = channelValue (65), ["Return R"] = channelValue (7) }
local defaults = { ["Bypass"] = 0, ["Mono"] = 0, ["Send L"] = channelValue (1), ["Send R"] = channelValue (2),
                   ["Return L"] = channelValue (1), ["Return R"] = channelValue (2) }
local ranges = { ["Bypass"] = { 0, 1 }, ["Mono"] = { 0, 1 }, ["Send L"] = { channelBottom, channelTop },
                 ["Send R"] = { channelBottom, channelTop }, ["Return L"] = { channelBottom, channelTop },
                 ["Return R"] = { channelBottom, channelTop } }
local near = function (a, b) return math.abs (a - b) < 1e-6 end

-- In a fixed order, channels last: an LV2 plug-in hears of the changes in
-- order, so once it has taken the channels it has the rest too.
local order = { "Bypass", "Mono", "Send L", "Send R", "Return L", "Return R" }
local function setAll (list, values)
  for _, label in ipairs (order) do
    local q = byLabel (list, label)
    if q and values[label] ~= nil then q.set (values[label]) end
  end
end

-- What the instance itself uses, whatever the host shows: the stand-in's status
-- lists each channel object with whether its send and its return are claimed.
local function claims ()
  local file = out .. "/claims.txt"
  os.execute ("'" .. link .. "' status > '" .. file .. "' 2>&1")
  local f = io.open (file)
  local text = f and f:read ("*a") or ""
  if f then f:close () end
  local held = {}
  for ch, send, ret in text:gmatch ("ch (%d+)[^\n]-send (%a+)  return (%a+)") do
    held[tonumber (ch)] = { send = send == "claimed", ret = ret == "claimed" }
  end
  return held, text
end

-- Polls cond() for up to `seconds`.
local function waitFor (seconds, cond)
  for _ = 1, seconds * 20 do
    if cond () then return true end
    ARDOUR.LuaAPI.usleep (50000)
  end
  return cond ()
end

-- Waits until the instance holds exactly the given claims ({ [channel] = "send"
-- | "return" | "both" }, every other channel object free); the plug-in applies
-- channel changes from its timer.
local function expectClaims (want, what)
  local held, text
  for _ = 1, 50 do
    held, text = claims ()
    local same = true
    for ch = 1, 64 do
      local h = held[ch] or { send = false, ret = false }
      local w = want[ch]
      same = same and h.send == (w == "send" or w == "both") and h.ret == (w == "return" or w == "both")
    end
    if same then check (true, what) return true end
    ARDOUR.LuaAPI.usleep (100000)
  end
  check (false, what .. ":\n" .. text)
  return false
end

-- The take starts a second into the session and the session, so every export,
-- starts at 0. Ardour 7.3 leaves out the first samples of an export that starts
-- where a region starts, as many as the latency of the plug-ins on the track,
-- once the session has been reloaded (Debian's x42-dpl loses its 64 the same
-- way): with silence before the take, that edge holds nothing to lose.
local function record ()
  local tl = s:new_audio_track (2, 2, nil, 1, "T", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
  local track = tl:front ()
  s:request_locate (takeStart, false, ARDOUR.LocateTransportDisposition.MustStop, ARDOUR.TransportRequestSource.TRS_UI)
  check (waitFor (10, function () return s:transport_sample () == takeStart end), "located to the take's start")
  track:rec_enable_control ():set_value (1, PBD.GroupControlDisposition.NoGroup)
  s:maybe_enable_record (false)
  s:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
  ARDOUR.LuaAPI.usleep (3000000)
  s:request_stop (false, true, ARDOUR.TransportRequestSource.TRS_UI)
  -- The take becomes a region once the capture has been written out.
  waitFor (20, function () return not s:transport_rolling () and track:playlist ():region_list ():size () > 0 end)
  track:rec_enable_control ():set_value (0, PBD.GroupControlDisposition.NoGroup)
  local regions = track:playlist ():region_list ()
  local at = -1
  for r in regions:iter () do at = r:position ():samples () end
  check (regions:size () == 1 and at == takeStart, "one region recorded, at " .. at)
  s:locations ():session_range_location ():set_start (Temporal.timepos_t (0), false)
  check (s:locations ():session_range_location ():start ():samples () == 0, "session starts at 0")
  check (s:save_state ("", false, false, false, false, false) == 0, "saved")
end

local function insert ()
  local track = s:route_by_name ("T")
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
  local list = params (pi)
  local labels = {}
  for _, q in ipairs (list) do labels[#labels + 1] = string.format ("%s[%g..%g]=%g", q.label, q.lower, q.upper, q.normal) end
  say ("INFO parameters: " .. table.concat (labels, ", "))
  local count = format == "VST3" and 7 or 6
  check (#list == count, count .. " parameters: " .. #list)
  for label, value in pairs (defaults) do
    local q = byLabel (list, label)
    check (q ~= nil and q.lower == ranges[label][1] and q.upper == ranges[label][2] and near (q.normal, value),
           "parameter " .. label .. " present, range " .. ranges[label][1] .. ".." .. ranges[label][2] .. ", default " .. value)
  end
  if format == "VST3" then
    check (list[1].label == "Bypass" and list[7].label == "Bypass", "the seventh parameter is the host's bypass")
  end
  setAll (list, moved)
  -- An LV2 plug-in hears of a property change in a later cycle, and applies
  -- channel changes from its timer: saved before then, the state would be old.
  -- Mono is on, so the right-hand channels (Send R 64, Return R 7) are let go.
  if not expectClaims ({ [5] = "send" }, "the moved channels taken, Mono's right-hand ones let go") then return end
  check (s:save_state ("", false, false, false, false, false) == 0, "saved")
end

local function render (label)
  local track = s:route_by_name ("T")
  local p, pi = ourInsert (track)
  check (p ~= nil, "plug-in back after reload")
  if not p then return end
  check (p:signal_latency () == 1024, "latency after reload " .. p:signal_latency ())
  local list = params (pi)
  -- Mono lets the right-hand channels go; Return L is "None".
  expectClaims ({ [5] = "send" }, "the reloaded instance uses the channels it was saved with")
  if format == "VST3" then
    -- An LV2 host shows its own copy of a property, which Ardour does not read back.
    for name, value in pairs (moved) do
      local v = byLabel (list, name).get ()
      check (near (v, value), "host shows " .. name .. " " .. value .. " after reload: " .. tostring (v))
    end
  end
  if label == "restored" then
    -- The reloaded Bypass passes the take through, with nothing to wait for.
    export (label)
    return
  end
  -- Not saved: a repeated step must find the session as the insert step left it.
  setAll (list, defaults)
  if not expectClaims ({ [1] = "both", [2] = "both" }, "back on channels 1 and 2") then return end

  if label ~= "nostandin" then
    -- Bounded, in case this script is killed before it can stop it.
    local log = out .. "/standin.log"
    os.execute ("'" .. link .. "' loopback 1:2 2:1 --seconds 150 > '" .. log .. "' 2>&1 & echo $! > '" .. out .. "/standin.pid'")
    local started = waitFor (10, function ()
      local f = io.open (log)
      local text = f and f:read ("*a") or ""
      if f then f:close () end
      local _, routes = text:gsub ("loopback: channel", "")
      return routes == 2
    end)
    check (started, "stand-in running")
    if not started then return end
    -- Its first heartbeat follows the lines it prints.
    ARDOUR.LuaAPI.usleep (200000)
  end
  if label == "hostbypass" then
    -- Ardour hands its bypass to the plug-in's designated bypass control (VST3
    -- kIsBypass, LV2 lv2:enabled), keeping the plug-in and its latency.
    pi:enable (false)
    ARDOUR.LuaAPI.usleep (200000)
    check (not pi:enabled () and p:active (), "host bypass on, processor still active")
  elseif label == "ownbypass" then
    byLabel (list, "Bypass").set (1)
    ARDOUR.LuaAPI.usleep (200000)
  end
  export (label)
end

if step == "record" then record ()
elseif step == "dry" then export ("dry")
elseif step == "insert" then insert ()
else render (env ("HALVO_RENDER")) end
quit ()
