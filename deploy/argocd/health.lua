-- Argo CD health check of clusters.quillon.dev/Extension.
--
-- Reads the standard conditions that quillon-workload writes with every
-- status step (exactly one of Ready, Reconciling and Stalled is True):
--
--   Suspended=True               Suspended   (quillon.dev/reconcile=disabled:
--                                             runs leave it alone)
--   generation not observed yet  Progressing (the next run deploys it)
--   Stalled=True                 Degraded    (failed, rolled back, a held
--                                             rejected version, out of sync,
--                                             unhealthy, deploy failed)
--   Ready=True                   Healthy
--   Reconciling=True             Progressing
--   no conditions yet            Progressing
--
-- The message is the condition's message, which names the versions.
-- Written for the Lua 5.1 dialect Argo CD runs.
local hs = {status = "Progressing", message = "Waiting for the first status step of quillon-workload"}
if obj.status == nil or obj.status.conditions == nil then
  return hs
end
for _, c in ipairs(obj.status.conditions) do
  if c.type == "Suspended" and c.status == "True" then
    hs.status = "Suspended"
    hs.message = c.message or ""
    return hs
  end
end
local generation = obj.metadata.generation
local observed = obj.status.observedGeneration
if generation ~= nil and (observed == nil or observed < generation) then
  hs.message = "Waiting for generation " .. tostring(generation) .. " to be deployed"
  for _, c in ipairs(obj.status.conditions) do
    if c.type == "Ready" and c.message ~= nil then
      hs.message = hs.message .. " (" .. c.message .. ")"
    end
  end
  return hs
end
local byType = {}
for _, c in ipairs(obj.status.conditions) do
  if c.type ~= nil then
    byType[c.type] = c
  end
end
local function isTrue(t)
  return byType[t] ~= nil and byType[t].status == "True"
end
local function messageOf(t)
  if byType[t] ~= nil and byType[t].message ~= nil then
    return byType[t].message
  end
  return ""
end
if isTrue("Stalled") then
  hs.status = "Degraded"
  hs.message = messageOf("Stalled")
elseif isTrue("Ready") then
  hs.status = "Healthy"
  hs.message = messageOf("Ready")
elseif isTrue("Reconciling") then
  hs.status = "Progressing"
  hs.message = messageOf("Reconciling")
else
  hs.message = "No condition says where the extension stands: " .. messageOf("Ready")
end
return hs
